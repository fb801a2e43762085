/*
 * Checks text_delta by undoing it: the pieces are applied to the base, and the result must equal
 * the new text exactly while the pieces stay small. The fixtures are JSON lists of generated rows
 * that share much of their text, so small edits can be told from lists with little in common. The
 * later test drives one KeptAnswers through filling, reuse, replacement and dropping, and each
 * step there relies on the slots as the step before left them.
 */
#include "shell/answer_delta.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

using nlohmann::json;
using pelgo::text_delta;

namespace {

// What the page does with the pieces.
std::string rebuild(const std::string& base, const std::string& pieces) {
  // With the base "abcdef", the pieces ["x",[2,3]] give "xcde".
  std::string out;
  for (const json& piece : json::parse(pieces)) {
    if (piece.is_string()) {
      out += piece.get<std::string>();
    } else {
      const auto at = piece[0].get<std::size_t>(), length = piece[1].get<std::size_t>();
      EXPECT_GT(length, 0u);
      // substr would quietly cut short a piece that runs past the end, so the range is checked
      // before the copy.
      EXPECT_LE(at + length, base.size());
      out += base.substr(at, length);
    }
  }
  return out;
}

// Rows shaped as the message list's, with the field names every row repeats.
json row(int i, bool seen) {
  // Rows differ in id, subject, preview, date and, repeating every 97 rows, the sender's name; the
  // other values are shared text. The LL keeps the date's product out of int, which row 6999 times
  // 600000, about 4.2 thousand million, would overflow.
  return {{"id", 100000 + i},
          {"account", "3f1c2a9e-5b7d-4e2a-9c1f-8a6b4d2e0f13"},
          {"role", "inbox"},
          {"folder", "INBOX"},
          {"from", {{"name", "Sender " + std::to_string(i % 97)}, {"address", "sender@example.org"}}},
          {"to", json::array({{{"name", ""}, {"address", "reader@example.org"}}})},
          {"subject", "Subject line number " + std::to_string(i) + " about the plans"},
          {"preview", "A preview of message " + std::to_string(i) + ", long enough to be cut off."},
          {"date", 1797000000000 - i * 600000LL},
          {"seen", seen},
          {"flagged", false},
          {"labels", json::array()},
          {"snoozedUntil", nullptr}};
}

// Rows `from` up to but not including `to`, each seen except row `unseen`. Since the default is
// -1, a range that covers row -1 has that row unseen.
json rows(int from, int to, int unseen = -1) {
  json out = json::array();
  for (int i = from; i < to; ++i) out.push_back(row(i, i != unseen));
  return out;
}

TEST(AnswerDelta, ChangedListsComeAsFewPieces) {
  // json keeps an object's keys sorted, so the same row dumps to the same bytes in whichever list
  // it stands.
  const std::string base = rows(0, 2000).dump();
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"the same list", base},
      {"one new on top, the last gone", rows(-1, 1999).dump()},
      {"one in the middle read", rows(0, 2000, 1000).dump()},
      {"one in the middle gone", [] {
         json r = rows(0, 2000);
         r.erase(r.begin() + 777);
         return r.dump();
       }()},
      {"three new on top and one far down changed", [] {
         json r = rows(-3, 1997);
         // The list begins at row -3, so index 1500 is row 1497, far from the change at the top.
         r[1500]["subject"] = "Another subject";
         return r.dump();
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto pieces = text_delta(base, c.text);
    ASSERT_TRUE(pieces.has_value());
    EXPECT_EQ(rebuild(base, *pieces), c.text);
    // One row alone takes some hundreds of bytes, so the limit leaves room for a few rewritten
    // rows and no more.
    EXPECT_LT(pieces->size(), 2000u) << *pieces;
  }
}

TEST(AnswerDelta, TextsWithLittleInCommonGoWhole) {
  const std::string base = rows(0, 2000).dump();
  // Rows 5000 to 6999 share field names and fixed values with the base, and that much repetition
  // must not count as enough.
  EXPECT_FALSE(text_delta(base, rows(5000, 7000).dump()).has_value()) << "other rows";
  EXPECT_FALSE(text_delta(base, json::array({1, 2, 3}).dump()).has_value()) << "a short text";
  EXPECT_FALSE(text_delta("[]", base).has_value()) << "a short base";
  EXPECT_FALSE(text_delta(base, rows(1000, 3000).dump()).has_value()) << "half the rows new";
  // A fifth new is still worth the pieces.
  const std::string most = rows(400, 2400).dump();
  // Rows 400 to 1999 are in the base, 1600 of the 2000; rows 2000 to 2399 are new.
  const auto pieces = text_delta(base, most);
  ASSERT_TRUE(pieces.has_value());
  EXPECT_EQ(rebuild(base, *pieces), most);
}

}  // namespace

namespace {

using pelgo::KeptAnswers;

// Bracketed like a list but not valid JSON; the slot tests need only its outer shape.
std::shared_ptr<const std::string> list_text(char fill) { return std::make_shared<const std::string>("[" + std::string(100, fill) + "]"); }

TEST(KeptAnswers, EachCallItsSlotTheOldestGivenUpAndOnlyListsKept) {
  KeptAnswers kept;
  const std::string list = *list_text('a');
  // Not kept: no key, not a list, nothing.
  EXPECT_EQ(kept.slot_for("", list), std::nullopt);
  EXPECT_EQ(kept.slot_for("mail_message\n{}", "{\"id\":1}"), std::nullopt);
  EXPECT_EQ(kept.slot_for("mail_list\n{}", ""), std::nullopt);

  // Four calls fill the four slots; each finds its own again.
  for (int i = 0; i < 4; ++i) {
    const std::string call = "mail_list\n" + std::to_string(i);
    const auto slot = kept.slot_for(call, list);
    ASSERT_TRUE(slot.has_value());
    // slot_for is const and reserves nothing, so the slot has no base for this call until keep has
    // run.
    EXPECT_EQ(kept.base(*slot, call), nullptr);
    kept.keep(*slot, {call, "id" + std::to_string(i), list_text('a' + i)});
  }
  for (int i = 0; i < 4; ++i) {
    const std::string call = "mail_list\n" + std::to_string(i);
    const auto slot = kept.slot_for(call, list);
    ASSERT_TRUE(slot.has_value());
    const KeptAnswers::Answer* base = kept.base(*slot, call);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->id, "id" + std::to_string(i));
    EXPECT_EQ(kept.base(*slot, "mail_list\nother"), nullptr);  // another call's slot is no base
  }
  // Call 0 used again, then a fifth call takes the slot of call 1, now the oldest.
  const auto zero = *kept.slot_for("mail_list\n0", list);
  kept.keep(zero, {"mail_list\n0", "id0b", list_text('z')});
  const auto one = *kept.slot_for("mail_list\n1", list);
  // From oldest to newest the slots now belong to calls 1, 2, 3 and 0. Asking does not take the
  // slot, so call 1's answer is still there for the drops below.
  EXPECT_EQ(kept.slot_for("mail_list\n4", list), one);

  // An answer the page did not take is forgotten, unless a newer one took its place.
  kept.drop(one, "id-other");
  EXPECT_NE(kept.base(one, "mail_list\n1"), nullptr);
  kept.drop(one, "id1");
  EXPECT_EQ(kept.base(one, "mail_list\n1"), nullptr);
  kept.clear();
  // Slot zero still held call 0's answer before clear, as the drops touched only the other slot.
  EXPECT_EQ(kept.base(zero, "mail_list\n0"), nullptr);
}

}  // namespace

/*
 * Pins down how people are folded for search, matched against a typed query and ranked as
 * suggestions. The folding tests run tables straight through fold_for_search and person_matches.
 * The suggestion tests fill a LocalService through store_mails, ask people_suggestions and compare
 * the addresses in order. Steps within a suggestion test build on each other: later ones add mail
 * or an account, or damage the table, so they cannot be reordered freely.
 */
#include "service/people.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "service/local_testing.h"

namespace pelgo {
namespace {

using testing::LocalService;
using testing::password_account;

struct Mail {
  Person from;
  std::vector<Person> to;
  std::vector<Person> cc;
  std::int64_t date;
};

// Stores the mails under account "me" (own address me@example.org).
void store_mails(LocalService& local, const std::vector<Mail>& mails) {
  local.add_account("me", password_account("Me@Example.org"));
  const auto inbox = local.add_folder("me", "INBOX", "inbox");
  std::uint32_t uid = 1;
  for (const Mail& mail : mails) {
    local.add_message("me", inbox, uid++,
                      MessageSummary{.from = mail.from, .to = mail.to, .cc = mail.cc, .date = mail.date});
  }
}

std::vector<std::string> addresses(const Result<std::vector<PersonSummary>>& found) {
  std::vector<std::string> out;
  // A failed query becomes a one-entry list, so a comparison prints the error text instead of
  // reading a value that is not there.
  if (!found) return {"error: " + found.error()};
  for (const PersonSummary& person : *found) out.push_back(person.address);
  return out;
}

TEST(Folding, LowerCasesAndDropsAccents) {
  struct Case {
    std::string_view text, folded;
  };
  // ß, Æ, Œ and Ł turn into plain letters, while þ, ð and ÷ stay. Greek keeps its accent, and the
  // last sigma takes its word-end form.
  const Case cases[] = {
      {"Zoë Ångström", "zoe angstrom"}, {"Straße", "strasse"}, {"ÆSIR Œuvre", "aesir oeuvre"},
      {"ŁÓDŹ", "lodz"},                 {"İstanbul", "i\u0307stanbul"},  // full lower-casing, any locale
      {"Þór ð ÷", "þor ð ÷"},           {"ΣΊΣΥΦΟΣ", "σίσυφος"},          {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(fold_for_search(c.text), c.folded) << c.text;
}

TEST(Folding, WordsStartAtCommasAndWhiteSpace) {
  // The name holds a comma, a no-break space and a plain space, so "john", "emile" and "smi" each
  // begin a word after a different separator.
  const PersonSummary person{.name = "Doe,John\u00a0Émile Smith", .address = "jd@example.org", .count = 1,
                             .last = 0};
  struct Case {
    std::string_view query;
    bool matches;
  };
  // "mith" and "oe" sit inside words. "example" fails because the address matches from its start,
  // not after the "@". The last query runs past the end of the name.
  const Case cases[] = {{"", true},    {"jd@", true},  {"example", false}, {"doe", true},  {"john", true},
                        {"emile", true}, {"smi", true}, {"mith", false},    {"oe", false}, {"doe,john émile smith!", false}};
  for (const Case& c : cases) EXPECT_EQ(person_matches(fold_for_search(c.query), person), c.matches) << c.query;
}

TEST(Suggestions, CountsNamesOrderAndOwnAddresses) {
  LocalService local;
  // The user's own address, the sender without an "@" and the empty recipient must all be missing
  // from the answer.
  store_mails(local, {
                         // newest first as stored dates go; rows are read by date
                         {{"", "ANN@example.org"}, {{"Me", "me@EXAMPLE.org"}}, {}, 500},
                         {{"Ann Old", "ann@example.org"}, {{"Bob", " bob@example.org "}}, {}, 400},
                         {{"Ann Older", "ann@example.org"}, {{"Bobby", "bob@example.org"}}, {}, 300},
                         {{"Cat", "cat@example.org"}, {{"Cathy", "cat@example.org"}}, {{"Cat C", "cat@example.org"}},
                          200},
                         {{"Group", "undisclosed-recipients"}, {{"", ""}}, {}, 100},
                         {{"Dan", "dan@example.org"}, {}, {}, -5},
                     });
  // The limit of 8 is above the four people expected, so a missing address was left out, not cut
  // off.
  auto all = people_suggestions(*local, "", 8);
  ASSERT_TRUE(all) << all.error();
  // By count: ann 3, cat 3 (ann newer), bob 2, dan 1.
  EXPECT_EQ(addresses(all), (std::vector<std::string>{"ANN@example.org", "cat@example.org", "bob@example.org",
                                                      "dan@example.org"}));
  // Address and name can come from different mails: the one dated 500 gives the spelling but has
  // no name, so the name comes from the one dated 400.
  EXPECT_EQ((*all)[0], (PersonSummary{.name = "Ann Old", .address = "ANN@example.org", .count = 3, .last = 500}));
  EXPECT_EQ((*all)[1].name, "Cat C");  // equal dates: the later read wins
  EXPECT_EQ((*all)[2].name, "Bob");    // the newer name wins
  EXPECT_EQ((*all)[3].last, 0);        // before 1970
  EXPECT_EQ((*all)[3].name, "Dan");

  // With a query: newest first.
  local.add_message("me", local.add_folder("me", "INBOX"), 99,
                    MessageSummary{.from = {"Bob", "bob@example.org"}, .date = 600});
  // Blanks around the query and its case do not count.
  EXPECT_EQ(addresses(people_suggestions(*local, "  B ", 8)), std::vector<std::string>{"bob@example.org"});
  EXPECT_EQ(addresses(people_suggestions(*local, "a", 8)), std::vector<std::string>{"ANN@example.org"});
  EXPECT_EQ(addresses(people_suggestions(*local, "me", 8)), std::vector<std::string>{});
  // bob now ties ann's count and is newer.
  EXPECT_EQ(addresses(people_suggestions(*local, "", 0)), std::vector<std::string>{"bob@example.org"});
  // Four people are known, so 2 really cuts the list; the limit of 0 above still answered one
  // person.
  EXPECT_EQ(addresses(people_suggestions(*local, "", 2)).size(), 2u);

  // An address that becomes the user's own goes at once.
  local.add_account("bob", password_account(" BOB@example.org"));
  // The new account's address has a leading blank and capitals, yet it is recognised as bob's.
  EXPECT_EQ(addresses(people_suggestions(*local, "b", 8)), std::vector<std::string>{});
}

TEST(Suggestions, AccentsFoldAndBrokenColumnsAreSkipped) {
  LocalService local;
  store_mails(local, {{{"Zoë Weiß", "zoe@example.org"}, {{"Renée", "renee@example.org"}},
                       {{"Cc Person", "cc@example.org"}}, 10}});
  // Only the To column of the single row is damaged: Renée is lost, but the sender and the Cc
  // person of the same row still count.
  local.exec("UPDATE message SET to_json = 'not json'");
  EXPECT_EQ(addresses(people_suggestions(*local, "weiss", 8)), std::vector<std::string>{"zoe@example.org"});
  EXPECT_EQ(addresses(people_suggestions(*local, "ZOE", 8)), std::vector<std::string>{"zoe@example.org"});
  auto both = addresses(people_suggestions(*local, "", 8));
  std::sort(both.begin(), both.end());  // equal in count and date: any order
  EXPECT_EQ(both, (std::vector<std::string>{"cc@example.org", "zoe@example.org"}));

  // Without the table the query itself fails, and that is reported as an error, unlike an
  // unreadable column.
  local.exec("DROP TABLE message");
  auto broken = people_suggestions(*local, "", 8);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "The local copy of your mail could not be read: no such table: message");
}

}  // namespace
}  // namespace pelgo

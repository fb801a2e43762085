#include "tasks/tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "signin_account/settings.h"
#include "support/stand_in_site.h"
#include "support/temp_dir.h"

namespace pelgo {
namespace {

using ::testing::IsEmpty;
using testing::stand_in_site;

// Used for the reply that never completes: that case has to wait out the total limit, so 400 ms
// keeps the test short.
constexpr HttpLimits quick{.connect = std::chrono::milliseconds(2000), .total = std::chrono::milliseconds(400)};
constexpr HttpLimits normal{.connect = std::chrono::seconds(5), .total = std::chrono::seconds(10)};

struct Tasks : ::testing::Test {
  void SetUp() override { stand_in_site().forget_requests(); }
  // May be called repeatedly in one test; the later values replace the earlier ones. A failed
  // ASSERT here leaves this helper only, not the test that called it.
  void sign_in(const std::string& token, const std::string& site = stand_in_site().https_url()) {
    ASSERT_TRUE(save_setting(path, "accountToken", token));
    ASSERT_TRUE(save_setting(path, "accountSite", site));
  }
  // The task the service received, from an "echo" answer.
  Json sent(const std::string& title, const std::string& notes, std::optional<std::uint8_t> priority,
            std::optional<std::string> due) {
    auto r = add_task(path, title, notes, priority, due, normal);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    // A failed call yields a null Json, so the caller's comparison fails as well instead of
    // reading an absent value.
    return r ? (*r)["received"] : Json();
  }
  // Must stay declared before path, whose initializer uses it.
  testing::TempDir dir;
  std::filesystem::path path = dir / "settings.json";
};

// No account is signed in while the table runs, so a bad task that got as far as the account check
// would show the sign-in sentence instead of its own. The last row is a valid task and does get
// that far.
TEST_F(Tasks, ChecksTheTaskBeforeAnythingElse) {
  struct Case {
    std::string title;
    std::optional<std::uint8_t> priority;
    std::optional<std::string> due;
    std::string sentence;
  };
  const std::string title_s = "A task needs a title.";
  const std::string priority_s = "A task's priority is 1 (low), 2 (medium) or 3 (high).";
  const std::string due_s = "A due date is written year-month-day, such as 2026-10-30.";
  const Case cases[] = {
      {"", std::nullopt, std::nullopt, title_s},
      {" \t\n\xe3\x80\x80", 9, "bad", title_s},  // the title comes first
      {"t", 0, std::nullopt, priority_s},
      {"t", 4, std::nullopt, priority_s},
      {"t", std::nullopt, "2026-1-5", due_s},
      {"t", std::nullopt, "2026-13-01", due_s},
      {"t", std::nullopt, "2026-10-00", due_s},
      {"t", std::nullopt, "2026-10-32", due_s},
      {"t", std::nullopt, "26-10-30", due_s},
      {"t", std::nullopt, "2026/10/30", due_s},
      {"t", std::nullopt, "2026-10-30-1", due_s},
      {"t", std::nullopt, "2026-1a-30", due_s},
      {"t", std::nullopt, "２０２６-10-30", due_s},
      {"t", std::nullopt, std::nullopt, "Sign in with your PelgoWorks account to add tasks."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title + " / " + c.due.value_or("-"));
    auto r = add_task(path, c.title, "", c.priority, c.due, normal);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.sentence);
  }
  // An empty token counts as not being signed in.
  ASSERT_TRUE(save_setting(path, "accountToken", ""));
  EXPECT_EQ(add_task(path, "t", "", std::nullopt, std::nullopt, normal).error(),
            "Sign in with your PelgoWorks account to add tasks.");
  // With a token present, the next check is the site's scheme: plain http to another host is
  // refused.
  sign_in("s:201:echo", "http://site.example");
  EXPECT_EQ(add_task(path, "t", "", std::nullopt, std::nullopt, normal).error(),
            "The account site is not a secure address, so nothing was sent.");
  EXPECT_THAT(stand_in_site().requests(), IsEmpty());
}

TEST_F(Tasks, SendsTheShapedTaskSorted) {
  sign_in("s:201:echo");
  // Runs of white space in the title, line breaks included, become one space and its ends are
  // trimmed, while the notes keep theirs. The date shows that the day is checked against 1 to 31
  // and not against its month: February 31 passes.
  const Json full = sent("  Call\tAnn \n about  the  \xe2\x80\x83 offer ", "\n\n  notes kept  \n\n", 3, " 2026-02-31 ");
  EXPECT_EQ(full, Json::parse(R"({"due_date":"2026-02-31","notes":"\n\n  notes kept  \n\n","priority":3,
                                  "title":"Call Ann about the offer"})"));
  const auto requests = stand_in_site().requests();
  // Stops the test here if the count is wrong, since requests[0] is read next.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/api/todos/");
  // Compared as text, so key order and spacing count too, which the Json comparison above does not
  // prove.
  EXPECT_EQ(requests[0]["body"],
            R"({"due_date":"2026-02-31","notes":"\n\n  notes kept  \n\n","priority":3,"title":"Call Ann about the offer"})");
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer s:201:echo");
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(requests[0]["headers"]["user-agent"], "PelgoMail/0.8.0");

  // Notes and a due date of nothing but white space are left out of the body, as is an absent
  // priority.
  EXPECT_EQ(sent("t", " \t\n ", std::nullopt, "   "), Json::parse(R"({"title":"t"})"));
  EXPECT_EQ(sent("t", "", 1, "2026-10-30"), Json::parse(R"({"due_date":"2026-10-30","priority":1,"title":"t"})"));

  // 300 code points (two bytes each) are cut to the first 255.
  std::string long_title;
  for (int i = 0; i < 300; ++i) long_title += "\xc3\xa9";
  // 255 code points of two bytes make 510 bytes; a cut at 255 bytes would have split a character.
  EXPECT_EQ(sent(long_title, "", std::nullopt, std::nullopt)["title"].get<std::string>().size(), 255u * 2);
}

TEST_F(Tasks, EveryStatusHasItsAnswer) {
  struct Case {
    std::string token;
    std::string sentence;  // empty: success
  };
  // For 400 and 403 the service's own words are shown when the body holds some, with a fixed
  // sentence otherwise. For 401 the fixed sentence wins even over a body with a detail.
  const Case cases[] = {
      {"s:201:created", ""},
      {"s:200:none", ""},
      {"s:400:title", "title: This field may not be blank."},
      {"s:400:nfe", "Due date is in the past."},
      {"s:400:detail", "Invalid token."},
      {"s:400:html", "PelgoList did not accept that task."},
      {"s:400:emptyobj", "PelgoList did not accept that task."},
      {"s:400:number", "PelgoList did not accept that task."},
      {"s:401:detail", "Sign in again with your PelgoWorks account."},
      {"s:403:detail", "Invalid token."},
      {"s:403:html", "PelgoList would not accept this account."},
      {"s:503:html", "The PelgoWorks account service cannot be reached. Try again shortly."},
      {"s:404:html", "PelgoList answered with status 404."},
      {"s:302:redirect", "PelgoList answered with status 302."},
      {"s:200:stall", "account.pelgoworks.com took too long to answer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    sign_in(c.token);
    // Only the stall waits out its limit: the others get the time a busy
    // machine needs.
    const bool stalls = c.token == "s:200:stall";
    auto r = add_task(path, "Call Ann", "", std::nullopt, std::nullopt, stalls ? quick : normal);
    if (c.sentence.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.sentence);
    }
  }
  sign_in("s:201:created");
  // The title differs from the "x" that was sent, which shows that the value is the service's body
  // and not the task echoed back.
  EXPECT_EQ(add_task(path, "x", "", std::nullopt, std::nullopt, normal).value(),
            Json::parse(R"({"id":7,"title":"Call Ann"})"));
  sign_in("s:200:none");
  EXPECT_TRUE(add_task(path, "x", "", std::nullopt, std::nullopt, normal).value().is_null());
  sign_in("s:401:detail");
  (void)add_task(path, "x", "", std::nullopt, std::nullopt, normal);
  EXPECT_TRUE(has_account_token(path));  // a 401 here keeps the token
  // Plain http is accepted for the loopback address, so this call passes the scheme check and
  // fails at connecting.
  sign_in("s:201:created", "http://127.0.0.1:" + std::to_string(testing::free_port()));
  EXPECT_EQ(add_task(path, "x", "", std::nullopt, std::nullopt, normal).error(),
            "Could not reach account.pelgoworks.com.");
  // The record covers the whole test, so this also proves that the 302 reply was not followed to
  // the server named "other".
  for (const auto& request : stand_in_site().requests()) EXPECT_NE(request["server"], "other");
}

}  // namespace
}  // namespace pelgo

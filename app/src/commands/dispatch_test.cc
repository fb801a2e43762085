/*
 * Drives the command layer from the lookup of a name, through the reading of arguments, to the
 * answer that goes back, and then the runtime beneath it. Names go through call() or the
 * compile-time NameIndex, arguments go straight to Args, and the Frame tests push jobs through
 * answer_job or start_command_task and read back an Answer, a success flag with JSON text. The
 * Runtime tests use spawn, spawn_blocking and shutdown on hosts with as little as one thread of a
 * kind. Promises, latches and atomics on the test's stack carry results and order between its
 * thread and the runtime's.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/args.h"
#include "commands/bodies.h"
#include "commands/dispatch.h"
#include "commands/frame.h"
#include "commands/test_host.h"
#include "support/debug_notices.h"

namespace pelgo {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::Answer;
using testing::call;
using testing::quoted;
using testing::TestHost;
using testing::wait;

TEST(Dispatch, NamesMatchWholeAndByteForByte) {
  TestHost host;
  // Near misses of real names: a letter short, another case, a space before or after, a newline,
  // one character more. "cancel_sign_In" has the same 14 bytes of length as the real name, so only
  // comparing the bytes can refuse it.
  const std::string names[] = {
      "mail_lis", "Mail_list", "mail_list ", " cancel_sign_in", "cancel_sign_In", "cancel_sign_in\n",
      "mail_update_accounts_", "aaaaaaaaaaaaaaaaaaaaa", "", "cancel_sign_in_and_more_than_23",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto answer = call(host, name);
    Answer got = wait(answer);
    EXPECT_FALSE(got.ok);
    // The refused name comes back inside the sentence exactly as it was sent, its spaces and
    // newline included.
    EXPECT_EQ(got.json, quoted("Command " + name + " not found"));
  }
  // The exact spelling still answers on the same host, so the refusals above come from the names
  // and not from the host.
  auto known = call(host, "cancel_sign_in");
  Answer got = wait(known);
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.json, "null");
}

// A table whose longest name is longer than any command's today: every
// lookup below runs at compile time, where reading past a group of the
// index would be an error, not a quiet overflow.
struct NamedRow {
  // The one member NameIndex needs in a row; its size() chooses the group.
  std::string_view name;
};
// The names are 9, 9, 43 and 0 bytes long. The sums give first[0] = 0, first[1] to first[9] = 1,
// first[10] to first[43] = 3 and first[44] = 4, and order becomes 3, 0, 1, 2: the empty name, the
// two of nine bytes in table order, then the long one.
constexpr NamedRow long_named[] = {{"mail_list"}, {"mail_move"}, {"a_command_named_far_past_twenty_three_bytes"}, {""}};
using LongIndex = NameIndex<long_named>;
// The upper edge: length 43 reads first[43] and first[44], and 44 is the last index of an array of
// longest + 2 = 45 entries.
static_assert(LongIndex::find("a_command_named_far_past_twenty_three_bytes") == &long_named[2]);
// Second in its group: the search walks order[1] and order[2], passes over "mail_list" and stops
// at row 1.
static_assert(LongIndex::find("mail_move") == &long_named[1]);
// Length zero has a group of its own, order[0] alone, so an empty name needs no special case.
static_assert(LongIndex::find("") == &long_named[3]);
// One byte longer than the longest name. The size check has to come first, since first[45] would
// lie past the end.
static_assert(LongIndex::find("a_command_named_far_past_twenty_three_bytes_") == nullptr);
// Right length but another last byte, so the long name's group is searched and its one row
// refused.
static_assert(LongIndex::find("a_command_named_far_past_twenty_three_byteZ") == nullptr);
// Eight bytes: first[8] and first[9] are both 1, so the group is empty and no name is compared.
static_assert(LongIndex::find("mail_lis") == nullptr);

// The first bad key in the declared order is the one reported, with the
// shell's words around the reader's.
TEST(Args, KindsAndErrors) {
  using Read = std::function<std::string(Args&)>;
  // Drops the value and keeps the outcome, so a row that wants "ok" checks acceptance and not what
  // was read.
  auto show = [](auto result) -> std::string {
    if (!result) return "error: " + result.error();
    return "ok";
  };
  const Read limit = [&](Args& a) { return show(a.unsigned_integer("limit")); };
  // Returns at the first failed read, so the order of these calls is the declared order that the
  // table below relies on.
  const Read people = [&](Args& a) {
    auto prefix = a.text("prefix");
    if (!prefix) return "error: " + prefix.error();
    auto n = a.unsigned_integer("limit");
    if (!n) return "error: " + n.error();
    return *prefix + "/" + std::to_string(*n);
  };
  // Two layers: the outer Result tells whether the argument was readable, the inner optional
  // whether there was a value. A missing key and an explicit null both give "none".
  const Read until = [&](Args& a) {
    auto t = a.time_or_null("until");
    if (!t) return "error: " + t.error();
    return *t ? std::to_string(**t) : std::string("none");
  };
  // The number must fit eight bits: 255 is the last value taken and 256 is refused as an invalid
  // value, not as a wrong type.
  const Read priority = [&](Args& a) {
    auto p = a.small_number_or_null("priority");
    if (!p) return "error: " + p.error();
    return *p ? std::to_string(**p) : std::string("none");
  };
  // Accepts any kind, null included, yet a missing key is still an error. The dump lists keys in
  // sorted order, so "b" before "a" in the input comes out as "a" before "b".
  const Read value = [&](Args& a) {
    auto v = a.any("value");
    if (!v) return "error: " + v.error();
    return v->dump();
  };
  const Read ids = [&](Args& a) { return show(a.text_list("ids")); };
  const Read x = [&](Args& a) { return show(a.number("x")); };
  const Read due = [&](Args& a) {
    auto d = a.text_or_null("dueDate");
    if (!d) return "error: " + d.error();
    return d->value_or("none");
  };
  struct Case {
    std::string args;
    // Refers to one of the readers named above, which outlive the table.
    const Read& read;
    std::string want;
  };
  // One sentence for every payload that is not a JSON object: an array, a bare string and text
  // that does not parse.
  const std::string bytes = "error: command cmd expected a value for key limit but the IPC call used a bytes payload";
  // The limits sit at the edges of their types: 18446744073709551615 is the largest u64 and
  // 9223372036854775808 is one past the largest i64. A whole number written 2.0 is still a
  // floating point, and of two equal keys the last one counts. In the nested row 15 bytes precede
  // the brackets and the object is itself level 1, so the 128th bracket, at byte 15 + 128 = 143,
  // opens level 129 and fails the text although `limit` is valid.
  const Case cases[] = {
      {R"({"limit":0})", limit, "ok"},
      {R"({"limit":18446744073709551615})", limit, "ok"},
      {R"({"limit":-1})", limit, "error: invalid args `limit` for command `cmd`: invalid value: integer `-1`, expected u64"},
      {R"({"limit":2.5})", limit, "error: invalid args `limit` for command `cmd`: invalid type: floating point `2.5`, expected u64"},
      {R"({"limit":2.0})", limit, "error: invalid args `limit` for command `cmd`: invalid type: floating point `2.0`, expected u64"},
      {R"({"limit":"3"})", limit, "error: invalid args `limit` for command `cmd`: invalid type: string \"3\", expected u64"},
      {R"({"limit":null})", limit, "error: invalid args `limit` for command `cmd`: invalid type: null, expected u64"},
      {R"({})", limit, "error: command cmd missing required key limit"},
      {R"([1])", limit, bytes},
      {R"("limit")", limit, bytes},
      {R"(not json)", limit, bytes},
      {R"({"limit":1,"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}", limit,
       "error: command cmd cannot read its arguments: syntax error at byte 143: the value is nested more than 128 "
       "levels deep"},
      {R"({"limit":1,"limit":-1})", limit, "error: invalid args `limit` for command `cmd`: invalid value: integer `-1`, expected u64"},
      // declared order, not the object's order; undeclared keys ignored
      {R"({"limit":-1,"prefix":5})", people, "error: invalid args `prefix` for command `cmd`: invalid type: integer `5`, expected a string"},
      {R"({"limit":-1})", people, "error: command cmd missing required key prefix"},
      {R"({"prefix":"an","limit":7,"Limit":"x","extra":{"a":[]}})", people, "an/7"},
      {R"({"prefix":null,"limit":7})", people, "error: invalid args `prefix` for command `cmd`: invalid type: null, expected a string"},
      {R"({})", until, "none"},
      {R"({"until":null})", until, "none"},
      {R"({"until":-5})", until, "-5"},
      {R"({"until":9223372036854775808})", until, "error: invalid args `until` for command `cmd`: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"until":"soon"})", until, "error: invalid args `until` for command `cmd`: invalid type: string \"soon\", expected i64"},
      {R"({})", priority, "none"},
      {R"({"priority":255})", priority, "255"},
      {R"({"priority":256})", priority, "error: invalid args `priority` for command `cmd`: invalid value: integer `256`, expected u8"},
      {R"({"priority":2.5})", priority, "error: invalid args `priority` for command `cmd`: invalid type: floating point `2.5`, expected u8"},
      {R"({"value":null})", value, "null"},
      {R"({"value":{"b":1,"a":[true]}})", value, R"({"a":[true],"b":1})"},
      {R"({})", value, "error: command cmd missing required key value"},
      {R"({"ids":[]})", ids, "ok"},
      {R"({"ids":["a",2]})", ids, "error: invalid args `ids` for command `cmd`: invalid type: integer `2`, expected a string"},
      {R"({"ids":null})", ids, "error: invalid args `ids` for command `cmd`: invalid type: null, expected a sequence"},
      {R"({"ids":"a1"})", ids, "error: invalid args `ids` for command `cmd`: invalid type: string \"a1\", expected a sequence"},
      {R"({"x":-2.5e3})", x, "ok"},
      {R"({"x":"1"})", x, "error: invalid args `x` for command `cmd`: invalid type: string \"1\", expected f64"},
      {R"({"x":true})", x, "error: invalid args `x` for command `cmd`: invalid type: boolean `true`, expected f64"},
      {R"({"x":{}})", x, "error: invalid args `x` for command `cmd`: invalid type: map, expected f64"},
      {R"({})", due, "none"},
      {R"({"dueDate":null})", due, "none"},
      {R"({"dueDate":[]})", due, "error: invalid args `dueDate` for command `cmd`: invalid type: sequence, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Args args("cmd", c.args);
    EXPECT_EQ(c.read(args), c.want);
  }
}

// An ordinary reader quotes the offending value, as in "integer `2`". For a secret that would put
// the password into the error text, so the sentence stops at "integer".
TEST(Args, ASecretOfTheWrongKindIsNamedByItsKindAlone) {
  Args args("mail_set_password", R"({"password":12345})");
  auto read = args.secret_text("password");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(),
            "invalid args `password` for command `mail_set_password`: invalid type: integer, expected a string");
}

// Expected words per name, from the table of families; the 15 synchronous
// commands have none.
TEST(Frame, EveryAsynchronousFamilyOpensItsFailedJobsWithItsOwnWords) {
  const std::string mail = "The mail service stopped: ";
  // An empty head stands for the family whose answer is the runtime's description alone, beginning
  // at "task".
  const std::pair<std::string, std::string> families[] = {
      {"mail_state", mail}, {"mail_list", mail}, {"mail_message", mail}, {"mail_set_flags", mail},
      {"mail_move", mail}, {"mail_sync_folder", mail}, {"mail_delete", mail}, {"mail_snooze", mail},
      {"mail_people", mail}, {"mail_respond_to_invite", mail}, {"mail_send", mail}, {"mail_save_draft", mail},
      {"mail_save_view", mail}, {"mail_delete_view", mail}, {"mail_set_setting", mail}, {"mail_sync", mail},
      {"mail_update_account", mail}, {"mail_add_account", mail}, {"mail_remove_account", mail},
      {"mail_set_password", mail}, {"mail_save_attachment", mail},
      {"mail_add_task", "The task could not be sent: "},
      {"await_sign_in", "the sign-in task failed: "},
      {"mail_account_state", ""}, {"account_sign_out", ""}, {"account_destinations", ""},
      {"account_whoami", ""}, {"account_exchange", ""}, {"begin_sign_in", ""},
  };
  TestHost host;
  for (const auto& [name, head] : families) {
    SCOPED_TRACE(name);
    auto family = command_family(name);
    ASSERT_TRUE(family);
    // A new pair for every name, because the responder is moved into the job's outcome handler.
    auto [responder, answer] = testing::answer_slot();
    // Only the family comes from the command; its body never runs. The job throws every time, so
    // the answer takes the JobFailure branch, where the family's words are put in front.
    answer_job(host.runtime(), *family, std::move(responder), [] () -> JobResult {
      throw std::runtime_error("boom");
    });
    Answer got = wait(answer);
    EXPECT_FALSE(got.ok);
    // Task numbers are the runtime's own, so any digits match. The run of backslashes stands for
    // one literal backslash before each quote: the message is quoted inside an answer that is
    // itself a JSON string.
    EXPECT_THAT(got.json, MatchesRegex("\"" + head + "task [0-9]+ panicked with message \\\\\"boom\\\\\"\""));
  }
  // Fifteen synchronous commands and one name that is no command, "mail_lists"; command_family
  // answers both kinds with none.
  for (const char* name : {"about_info", "titlebar_appearance", "titlebar_install", "titlebar_set_max_button",
                           "titlebar_default", "titlebar_max_hovered", "can_update_in_place", "package_managed",
                           "get_setting", "set_setting", "open_in_browser", "mail_open_link",
                           "mail_thunderbird_setup", "account_signed_in", "cancel_sign_in", "mail_lists"})
    EXPECT_FALSE(command_family(name)) << name;
}

// All three faults share one host, so each later job also shows that the runtime outlived the
// throws before it.
TEST(Frame, AFaultAnswersTheRuntimeDescriptionAndTheNextCallRunsAfresh) {
  TestHost host;
  struct Case {
    std::function<void()> fault;
    std::string want;  // after "The mail service stopped: task N"
  };
  const Case cases[] = {
      {[] { throw std::runtime_error(R"(a "quoted" \ path)"); },
       R"( panicked with message \"a \\\"quoted\\\" \\\\ path\")"},
      {[] { throw 42; }, " panicked"},
      {[] { throw std::string("plain text"); }, R"( panicked with message \"plain text\")"},
  };
  for (const Case& c : cases) {
    auto [responder, answer] = testing::answer_slot();
    answer_job(host.runtime(), Family::mail_service, std::move(responder), [&]() -> JobResult {
      c.fault();
      // Not reached, as every fault throws; it gives the lambda a result on its last path.
      return written_null({});
    });
    Answer got = wait(answer);
    EXPECT_FALSE(got.ok);
    EXPECT_THAT(got.json, MatchesRegex("\"The mail service stopped: task [0-9]+.*"));
    // The closing quote pins the end of the answer, so the row that throws 42 fails if anything
    // follows " panicked".
    EXPECT_THAT(got.json, HasSubstr(c.want + "\""));

    auto [again, next] = testing::answer_slot();
    answer_job(host.runtime(), Family::mail_service, std::move(again), [] { return written_null({}); });
    Answer second = wait(next);
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(second.json, "null");
  }
}

// The value goes before its answer, so that the next call's job never
// allocates beside the freeing of the last one's rows.
TEST(Frame, TheWrittenValueIsFreedBeforeTheAnswerIsSettled) {
  TestHost host;
  struct Rows {
    std::atomic<bool>& freed;
    ~Rows() { freed = true; }
  };
  std::atomic<bool> freed{false};
  std::promise<std::pair<bool, std::string>> settled;
  auto seen = settled.get_future();
  // Reads the flag at the moment of settling, on the thread that settles; a read from the test's
  // thread could come late enough to hide a wrong order.
  Responder responder([&](bool ok, std::string json) { settled.set_value({freed.load(), ok ? json : ""}); });
  answer_job(host.runtime(), Family::mail_service, std::move(responder), [&freed]() -> JobResult {
    // Rows is held through a shared_ptr so that its destructor runs once, when the last copy of
    // the writer goes. Captured by value, each temporary copy would set the flag as it died, long
    // before the writer was released.
    return AnswerWriter([rows = std::make_shared<Rows>(freed)] { return std::string("[]"); });
  });
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(seen.get(), std::make_pair(true, std::string("[]")));
}

// Bodies that throw while reading, and writers that throw, still answer once.
TEST(Frame, ThrowingReadersAndWritersAnswerOnce) {
  TestHost host;
  std::atomic<int> settled{0};
  // Each responder fills a promise of its own and adds to a shared count. The promise shows what
  // was answered, the count that nothing answered twice.
  auto counted = [&](std::promise<Answer>& p) {
    return Responder([&settled, &p](bool ok, std::string json) {
      ++settled;
      p.set_value({ok, std::move(json)});
    });
  };
  std::promise<Answer> reader_p, writer_p, in_job_p, sentence_p, task_p;
  auto reader = reader_p.get_future(), writer = writer_p.get_future(), in_job = in_job_p.get_future(),
       sentence = sentence_p.get_future(), task = task_p.get_future();

  // The exception leaves args.record itself, so the check of `scope` is never reached and no pool
  // job is made. The answer still carries the mail family's words and a panic description.
  JobBody throwing_reader = [](CommandHost&, Args& args) -> Result<PoolJob> {
    auto scope = args.record("scope", [](const Json&) -> Result<int> { throw std::logic_error("reader broke"); });
    if (!scope) return fail(scope.error());
    return PoolJob([] { return written_null({}); });
  };
  start_command_task(host, "mail_list", Family::mail_service, throwing_reader, R"({"scope":{}})",
                     counted(reader_p));
  // The job succeeds and returns a writer that throws only when answer_written calls it, so the
  // answer is a JSON error with no task number.
  JobBody throwing_writer = [](CommandHost&, Args&) -> Result<PoolJob> {
    return PoolJob([]() -> JobResult {
      return AnswerWriter([]() -> std::string { throw std::runtime_error("cannot write"); });
    });
  };
  start_command_task(host, "mail_state", Family::mail_service, throwing_writer, "{}", counted(writer_p));
  // A record's writer runs inside the job: what it throws is still the
  // writer's failure, not the job's.
  JobBody throwing_in_job = [](CommandHost&, Args&) -> Result<PoolJob> {
    return PoolJob([]() -> JobResult {
      return written(Result<int>(1), [](int) -> std::string { throw std::runtime_error("cannot write"); });
    });
  };
  start_command_task(host, "mail_list", Family::mail_service, throwing_in_job, R"({"scope":{}})", counted(in_job_p));
  // A failure returned as a value is already a sentence for the user and is passed on with no
  // words in front.
  JobBody sentence_job = [](CommandHost&, Args&) -> Result<PoolJob> {
    return PoolJob([]() -> JobResult { return fail("That account is not connected."); });
  };
  start_command_task(host, "mail_sync", Family::mail_service, sentence_job, "{}", counted(sentence_p));
  // A TaskBody returns its result from the task itself, without a pool job. With description_alone
  // the answer begins at "task".
  TaskBody throwing_task = [](CommandHost&, Args&) -> JobResult { throw std::runtime_error("no port"); };
  start_command_task(host, "begin_sign_in", Family::description_alone, throwing_task, "{}", counted(task_p));

  Answer r = wait(reader);
  EXPECT_THAT(r.json, MatchesRegex(R"("The mail service stopped: task [0-9]+ panicked with message \\"reader broke\\"")"));
  Answer w = wait(writer);
  EXPECT_EQ(w.json, quoted("JSON error: cannot write"));
  Answer j = wait(in_job);
  EXPECT_FALSE(j.ok);
  EXPECT_EQ(j.json, quoted("JSON error: cannot write"));
  Answer s = wait(sentence);
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.json, quoted("That account is not connected."));
  Answer t = wait(task);
  EXPECT_THAT(t.json, MatchesRegex(R"("task [0-9]+ panicked with message \\"no port\\"")"));
  // Shutdown comes before the count is read, so that a second answer from work still under way
  // would show: five commands, five answers.
  host.runtime().shutdown(std::chrono::seconds(1));
  EXPECT_EQ(settled.load(), 5);
}

// The window calls again as soon as an answer comes: that call's job goes
// to the pool thread that has just handed on its outcome, however late that
// thread gets back to its queue, and no new thread starts for it.
TEST(Runtime, AJobQueuedByTheLastAnswerRunsOnThePoolThreadThatFinished) {
  TestHost host;
  // Many rounds, because one lucky handover would prove little about a race between the callback
  // and the thread's return to its queue.
  constexpr int rounds = 300;
  std::vector<std::thread::id> threads;  // ordered by the runtime's lock
  std::promise<void> done;
  // Each round is spawned from the outcome handler of the one before, so two jobs never overlap
  // and the vector needs no lock here. The function captures itself by reference and must stay
  // alive until the last round.
  std::function<void(int)> next = [&](int round) {
    host.runtime().spawn_blocking(
        [&threads]() -> JobResult {
          threads.push_back(std::this_thread::get_id());
          return written_null({});
        },
        [&, round](JobOutcome) {
          // The last round fulfils the promise instead of spawning, so nothing writes to `threads`
          // once the test goes on to read it.
          if (round + 1 == rounds) done.set_value();
          else next(round + 1);
        });
  };
  next(0);
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(std::set<std::thread::id>(threads.begin(), threads.end()).size(), 1u);
}

// A task that waits for a command thread, and a job that waits for a pool
// thread, each name their wait in one debug notice, and run once a thread
// is free.
TEST(Runtime, AQueuedTaskOrJobThatWaitsLongNamesItsWait) {
  // The same 20 ms appears in the notices awaited below; the two must be changed together.
  testing::DebugNotices notices(std::chrono::milliseconds(20));
  // With one thread of each kind, one blocked task and one blocked job are enough to keep the
  // second of each waiting.
  TestHost host({.workers = 1, .max_blocking_threads = 1});
  CommandRuntime& runtime = host.runtime();
  std::latch release(1);
  std::promise<void> ran_task, ran_job;
  // One for each task and job below. Each lowers it as its last use of the test's locals, so zero
  // means they are done with.
  std::atomic<int> pending{4};
  runtime.spawn([&](std::uint64_t, bool) { release.wait(); --pending; });
  // Set by the task once it runs, so it holds a usable id only after ran_task is ready.
  std::atomic<std::uint64_t> waited_id{0};
  runtime.spawn([&](std::uint64_t id, bool) {
    waited_id = id;
    ran_task.set_value();
    --pending;
  });
  runtime.spawn_blocking([&]() -> JobResult { release.wait(); return written_null({}); },
                         [&](JobOutcome) { --pending; });
  runtime.spawn_blocking([&]() -> JobResult { ran_job.set_value(); return written_null({}); },
                         [&](JobOutcome) { --pending; });
  const auto noted = [&](const char* words) {
    return testing::wait_until([&] { return notices.count(words) > 0; }, std::chrono::seconds(20));
  };
  // Kept as flags and checked at the end: the latch must be released whatever was noted, or both
  // blocked threads would wait on it for good.
  const bool task_noted = noted("still waiting for a command thread after 20 ms");
  const bool job_noted = noted("still waiting for a pool thread after 20 ms");
  release.count_down();
  EXPECT_EQ(ran_task.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(ran_job.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(testing::wait_until([&] { return pending.load() == 0; }, std::chrono::seconds(60)));
  runtime.shutdown(std::chrono::seconds(1));
  EXPECT_TRUE(task_noted) << notices.text();
  EXPECT_TRUE(job_noted) << notices.text();
  // Exactly one notice for the task, however many spells of 20 ms went by while it waited.
  EXPECT_EQ(notices.count("pelgo-mail: task " + std::to_string(waited_id.load()) + ": still waiting"), 1u)
      << notices.text();
}

// Jobs that never ran, and jobs still running when the grace ends, answer
// "was cancelled" once; a result that comes later is dropped.
TEST(Runtime, ShutdownCancelsWhatDidNotFinish) {
  TestHost host({.workers = 1, .max_blocking_threads = 1});
  std::latch release(1);
  std::atomic<int> settled{0};
  // Sized once and never grown, since the responders reach their promises by index from other
  // threads.
  std::vector<std::promise<Answer>> promises(3);
  std::vector<std::future<Answer>> answers;
  for (auto& p : promises) answers.push_back(p.get_future());
  auto responder = [&](int i) {
    return Responder([&, i](bool ok, std::string json) {
      ++settled;
      promises[i].set_value({ok, std::move(json)});
    });
  };
  std::atomic<bool> running{false};
  // Takes the only pool thread and holds it on the latch, so the job after it can do nothing but
  // queue.
  answer_job(host.runtime(), Family::mail_service, responder(0), [&]() -> JobResult {
    running = true;
    release.wait();
    return written_null({});
  });
  answer_job(host.runtime(), Family::task, responder(1), [] { return written_null({}); });
  // Without this wait shutdown could find both jobs still queued, and the case of a running job
  // would go untested.
  ASSERT_TRUE(testing::wait_until([&] { return running.load(); }, std::chrono::seconds(120)));

  // No grace at all: job 0 is cancelled while it still sits on the latch.
  host.runtime().shutdown(std::chrono::milliseconds(0));
  Answer queued = wait(answers[1]);
  EXPECT_THAT(queued.json, MatchesRegex(R"("The task could not be sent: task [0-9]+ was cancelled")"));
  Answer stuck = wait(answers[0]);
  EXPECT_THAT(stuck.json, MatchesRegex(R"("The mail service stopped: task [0-9]+ was cancelled")"));

  // Started after shutdown, this command still gets an answer, with the words of its own family.
  start_command_task(host, "await_sign_in", Family::sign_in, await_sign_in_command, "{}", responder(2));
  Answer late = wait(answers[2]);
  EXPECT_THAT(late.json, MatchesRegex(R"("the sign-in task failed: task [0-9]+ was cancelled")"));

  release.count_down();
  // The released job now returns a valid result, which must be dropped. The wait is expected to
  // fail: for 300 ms the count stays at the three answers already given.
  EXPECT_FALSE(testing::wait_until([&] { return settled.load() != 3; }, std::chrono::milliseconds(300)));
}

}  // namespace
}  // namespace pelgo

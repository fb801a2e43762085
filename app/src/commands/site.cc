/*
 * Runs the window's commands for the account site, the remembered account and new tasks. Each
 * command reads its arguments in the command task, where a bad one is answered without queueing a
 * job, and returns a pool job for the work itself. The job works on the settings file's path and
 * turns the outcome into the command's answer. The site commands look the path up inside the job;
 * the account state and task commands do so before making theirs.
 */
#include <chrono>
#include <filesystem>

#include "app_account/account.h"
#include "commands/bodies.h"
#include "signin_account/settings.h"
#include "signin_account/site.h"
#include "tasks/tasks.h"

namespace pelgo {

namespace {

// The longest the site may take to hear of a sign-out; the local one does
// not wait for more.
constexpr auto sign_out_wait = std::chrono::seconds(4);

// A job of the four site commands: the path is resolved on the pool thread.
template <class Op>
PoolJob site_job(Op op) {
  // When the path cannot be had, the job answers with that error and op is never called.
  return [op = std::move(op)]() mutable -> JobResult {
    auto path = settings_file_path();
    if (!path) return fail(std::move(path.error()));
    return op(*path);
  };
}

}  // namespace

Result<PoolJob> account_exchange_command(CommandHost&, Args& args) {
  auto code = args.text("code");
  if (!code) return fail(code.error());
  auto verifier = args.text("verifier");
  if (!verifier) return fail(verifier.error());
  // The strings are moved into the job because it runs later, on another thread, and must not
  // depend on args.
  return site_job([code = std::move(*code), verifier = std::move(*verifier)](const std::filesystem::path& path) {
    return written_null(exchange_code(path, code, verifier));
  });
}

Result<PoolJob> account_whoami_command(CommandHost&, Args&) {
  return site_job([](const std::filesystem::path& path) { return written(site_whoami(path), site_response_json); });
}

Result<PoolJob> account_destinations_command(CommandHost&, Args&) {
  return site_job(
      [](const std::filesystem::path& path) { return written(site_destinations(path), site_response_json); });
}

Result<PoolJob> account_sign_out_command(CommandHost&, Args&) {
  return site_job([](const std::filesystem::path& path) { return written_null(site_sign_out(path, sign_out_wait)); });
}

Result<PoolJob> mail_account_state_command(CommandHost&, Args&) {
  auto path = settings_file_path();
  if (!path) return fail(std::move(path.error()));
  return PoolJob([path = std::move(*path)]() -> JobResult {
    // account_state is wrapped in a Result so that it goes through written() as the other outcomes
    // do.
    return written(Result<AccountState>(account_state(path)), account_state_json);
  });
}

// Checks run in this order and the first failure is the answer, so a missing title is reported
// before a bad priority, and both before a missing settings folder.
Result<PoolJob> mail_add_task_command(CommandHost&, Args& args) {
  auto title = args.text("title");
  if (!title) return fail(title.error());
  auto notes = args.text("notes");
  if (!notes) return fail(notes.error());
  auto priority = args.small_number_or_null("priority");
  if (!priority) return fail(priority.error());
  auto due = args.text_or_null("dueDate");
  if (!due) return fail(due.error());
  auto path = settings_file_path();
  if (!path) return fail(std::move(path.error()));
  return PoolJob([path = std::move(*path), title = std::move(*title), notes = std::move(*notes), priority = *priority,
                  due = std::move(*due)]() -> JobResult {
    return written(add_task(path, title, notes, priority, due), [](const Json& body) { return json_compact(body); });
  });
}

}  // namespace pelgo

/*
 * Maps a command's name to its body through one constant table and gets the call answered.
 * `invoke_dispatch` finds the row; a synchronous body runs there and then through `run_sync`,
 * while the other kinds are handed to `start_command_task`, which spawns a task on the host's
 * runtime. In that task the body either produces the answer itself or gives a job that
 * `answer_job` takes on with the responder. The responder travels by move along the whole path, so
 * one owner at a time can settle the call.
 */
#include <exception>
#include <optional>
#include <variant>

#include "commands/bodies.h"
#include "commands/dispatch.h"

namespace pelgo {

namespace {

using Body = std::variant<std::monostate, SyncBody, TaskBody, JobBody>;

struct CommandRow {
  std::string_view name;
  std::optional<Family> family;  // of an asynchronous command's failed job
  Body body;                     // monostate: not built yet, so not handled
};

// Empty on purpose: `run_sync` never asks for a family.
constexpr std::optional<Family> sync_row;  // runs on the caller's thread

// A row with a `TaskBody` or `JobBody` must carry a family, because `invoke_dispatch` dereferences
// it unchecked. The kind of body alone decides where the command runs.
constexpr CommandRow rows[] = {
    {"about_info", sync_row, SyncBody{about_info_command}},
    {"titlebar_appearance", sync_row, SyncBody{titlebar_appearance_command}},
    {"titlebar_install", sync_row, SyncBody{titlebar_install_command}},
    {"titlebar_set_max_button", sync_row, SyncBody{titlebar_set_max_button_command}},
    {"titlebar_default", sync_row, SyncBody{titlebar_default_command}},
    {"titlebar_max_hovered", sync_row, SyncBody{titlebar_max_hovered_command}},
    {"can_update_in_place", sync_row, SyncBody{can_update_in_place_command}},
    {"package_managed", sync_row, SyncBody{package_managed_command}},
    {"get_setting", sync_row, SyncBody{get_setting_command}},
    {"set_setting", sync_row, SyncBody{set_setting_command}},
    {"open_in_browser", sync_row, SyncBody{open_in_browser_command}},
    {"mail_open_link", sync_row, SyncBody{mail_open_link_command}},
    {"mail_thunderbird_setup", sync_row, SyncBody{mail_thunderbird_setup_command}},
    {"account_signed_in", sync_row, SyncBody{account_signed_in_command}},
    {"cancel_sign_in", sync_row, SyncBody{cancel_sign_in_command}},
    {"begin_sign_in", Family::description_alone, TaskBody{begin_sign_in_command}},
    {"await_sign_in", Family::sign_in, JobBody{await_sign_in_command}},
    {"mail_state", Family::mail_service, JobBody{mail_state_command}},
    {"mail_list", Family::mail_service, JobBody{mail_list_command}},
    {"mail_message", Family::mail_service, JobBody{mail_message_command}},
    {"mail_set_flags", Family::mail_service, JobBody{mail_set_flags_command}},
    {"mail_move", Family::mail_service, JobBody{mail_move_command}},
    {"mail_sync_folder", Family::mail_service, JobBody{mail_sync_folder_command}},
    {"mail_delete", Family::mail_service, JobBody{mail_delete_command}},
    {"mail_snooze", Family::mail_service, JobBody{mail_snooze_command}},
    {"mail_people", Family::mail_service, JobBody{mail_people_command}},
    {"mail_respond_to_invite", Family::mail_service, JobBody{mail_respond_to_invite_command}},
    {"mail_send", Family::mail_service, JobBody{mail_send_command}},
    {"mail_save_draft", Family::mail_service, JobBody{mail_save_draft_command}},
    {"mail_save_view", Family::mail_service, JobBody{mail_save_view_command}},
    {"mail_delete_view", Family::mail_service, JobBody{mail_delete_view_command}},
    {"mail_set_setting", Family::mail_service, JobBody{mail_set_setting_command}},
    {"mail_sync", Family::mail_service, JobBody{mail_sync_command}},
    {"mail_add_account", Family::mail_service, JobBody{mail_add_account_command}},
    {"mail_update_account", Family::mail_service, JobBody{mail_update_account_command}},
    {"mail_remove_account", Family::mail_service, JobBody{mail_remove_account_command}},
    {"mail_set_password", Family::mail_service, JobBody{mail_set_password_command}},
    {"mail_add_task", Family::task, JobBody{mail_add_task_command}},
    {"mail_account_state", Family::description_alone, JobBody{mail_account_state_command}},
    {"account_exchange", Family::description_alone, JobBody{account_exchange_command}},
    {"account_whoami", Family::description_alone, JobBody{account_whoami_command}},
    {"account_destinations", Family::description_alone, JobBody{account_destinations_command}},
    {"account_sign_out", Family::description_alone, JobBody{account_sign_out_command}},
    {"mail_save_attachment", Family::mail_service, JobBody{mail_save_attachment_command}},
};

using Rows = NameIndex<rows>;
// Compares addresses, not names: if two rows shared a name, the lookup could return only one of
// them, the other would fail the test, and the build would stop.
static_assert([] {
  for (const CommandRow& row : rows)
    if (Rows::find(row.name) != &row) return false;
  return true;
}(), "every command is found by its own name, and only one row carries each name");

const CommandRow* find_row(std::string_view name) { return Rows::find(name); }

void run_sync(SyncBody body, CommandCall& call, const CommandRow& row) {
  // Taken out of the call first, so the responder ends with this function whatever the body does.
  Responder responder = std::move(call.responder);
  try {
    Args args(row.name, std::move(call.args));
    JobResult result = body(call.host, call.window, args);
    if (!result) {
      responder.reject(result.error());
      return;
    }
    answer_written(responder, *result);
  } catch (const std::exception& e) {
    // The exception may come after the call was settled, for instance from `answer_written`; the
    // test avoids a second answer.
    if (responder) responder.reject(std::string("The command failed: ") + e.what());
  }
}

}  // namespace

bool invoke_dispatch(CommandCall& call) {
  const CommandRow* row = find_row(call.name);
  if (!row) return false;
  // A synchronous call is settled before this returns, so its body holds up the calling thread for
  // as long as it runs.
  if (const auto* body = std::get_if<SyncBody>(&row->body)) {
    run_sync(*body, call, *row);
    return true;
  }
  // Nothing has been moved out of the call yet, so the caller can still refuse it with its name
  // and responder intact.
  if (std::holds_alternative<std::monostate>(row->body)) return false;
  // Narrows the row's four alternatives to the two a task can run; one of the branches below
  // always replaces the initial null `TaskBody`.
  std::variant<TaskBody, JobBody> body;
  if (const auto* task = std::get_if<TaskBody>(&row->body)) body = *task;
  else body = std::get<JobBody>(row->body);
  // Passes the row's name rather than `call.name`: the task keeps only a view, and the table's
  // literal outlives the call, which may be gone when the task runs.
  start_command_task(call.host, row->name, *row->family, body, std::move(call.args), std::move(call.responder));
  return true;
}

void start_command_task(CommandHost& host, std::string_view name, Family family,
                        std::variant<TaskBody, JobBody> body, std::string args, Responder responder) {
  CommandRuntime& runtime = host.runtime();
  // `host` and `runtime` are captured by reference and must outlive the task. The lambda is
  // mutable because it moves the text and the responder out of its own captures.
  runtime.spawn([&host, &runtime, name, family, body, args = std::move(args),
                 responder = std::move(responder)](std::uint64_t id, bool cancelled) mutable {
    // A cancelled task never reaches the body, but the page still gets a sentence, worded for the
    // command's family.
    if (cancelled) {
      responder.reject(failed_job_sentence(family, cancelled_description(id)));
      return;
    }
    try {
      Args reader(name, std::move(args));
      if (const auto* task = std::get_if<TaskBody>(&body)) {
        JobResult result = (*task)(host, reader);
        // The body's own error goes out unchanged; only cancellation and exceptions are worded
        // through `failed_job_sentence` here.
        if (!result) responder.reject(result.error());
        else answer_written(responder, *result);
        return;
      }
      Result<PoolJob> job = std::get<JobBody>(body)(host, reader);
      // No job means the pool is never involved, as when an argument could not be read.
      if (!job) {
        responder.reject(job.error());
        return;
      }
      answer_job(runtime, family, std::move(responder), std::move(*job));
    } catch (...) {
      // Catches everything, so no exception of a body leaves the task. A responder already moved
      // from or settled tests false and is left alone.
      if (responder) responder.reject(failed_job_sentence(family, panic_description(id, std::current_exception())));
    }
  });
}

std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

// None stands for an unknown name and for a synchronous command alike; `cancel_sign_in` gives
// none, `await_sign_in` gives `Family::sign_in`.
std::optional<Family> command_family(std::string_view name) {
  const CommandRow* row = find_row(name);
  return row ? row->family : std::nullopt;
}

}  // namespace pelgo

// The mail commands: each reads its keys, then runs one operation of the
// mail service in a pool job and answers its value or sentence.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>

#include "commands/bodies.h"
#include "commands/from_window.h"
#include "commands/result_records.h"
#include "service/flags.h"
#include "service/invite_answers.h"
#include "service/moving.h"
#include "service/people.h"
#include "service/reading.h"
#include "service/sending.h"
#include "service/state.h"
#include "service/sync.h"
#include "service/settings.h"
#include "service/views.h"

namespace pelgo {

namespace {

// Size in bytes of the last list answer, shared by all list jobs and used only as a hint for
// reserving memory. It guards no other data, so relaxed order is enough: a stale value costs a
// reallocation or some spare room, never a wrong answer.
std::atomic<std::size_t> last_list_size{0};

template <class Record>
auto record_writer() {
  // Fixing the record type here lets one generic callable stand for `record_json`, which is used
  // with several types and could not be passed by its bare name.
  return [](const Record& record) { return record_json(record); };
}

}  // namespace

Result<PoolJob> mail_state_command(CommandHost& host, Args&) {
  return service_job(host, [](Service& service) {
    return written(mail_state_snapshot(service), record_writer<MailState>());
  });
}

Result<PoolJob> mail_list_command(CommandHost& host, Args& args) {
  auto scope = args.record("scope", from_window::scope_from_value);
  // A bad key is answered here, before any job is made, so the service never sees a call whose
  // arguments did not read. The other commands with keys follow the same order.
  if (!scope) return fail(scope.error());
  // Written straight from the store's rows into the one answer, as the
  // list of summaries they read as would be written.
  return service_job(host, [scope = std::move(*scope)](Service& service) -> JobResult {
    std::string text;
    // Room for as much as the last list took, made once: growing the text
    // row by row would copy it again at each step.
    const std::size_t last = last_list_size.load(std::memory_order_relaxed);
    // A quarter more than last time plus 4096 bytes: after a list of 400000 bytes this reserves
    // 504096, and the first call reserves 4096.
    text.reserve(last + last / 4 + 4096);
    text += '[';
    // Rows are appended behind the opening bracket already in `text`, with the comma passed as
    // their separator.
    auto listed = write_listed_messages(
        service, scope, [](const ListedMessage& row, std::string& out) { append_json(out, row); }, ",", text);
    // The half-written text is dropped with the job, and the size hint keeps its former value.
    if (!listed) return fail(std::move(listed.error()));
    text += ']';
    // Must come before the move on the next line, after which the size of `text` can no longer be
    // relied on.
    last_list_size.store(text.size(), std::memory_order_relaxed);
    // The lambda is mutable so that the text can be moved out; from a const capture the same line
    // would copy the whole list. The writer gives up its text, so it can be called only once.
    return AnswerWriter([text = std::move(text)]() mutable { return std::move(text); });
  });
}

Result<PoolJob> mail_message_command(CommandHost& host, Args& args) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  // The job owns its id, because it may run after this function has returned and `args` is only a
  // reference.
  return service_job(host, [id = std::move(*id)](Service& service) {
    return written(message_for_view(service, id), record_writer<MessageDetail>());
  });
}

Result<PoolJob> mail_sync_folder_command(CommandHost& host, Args& args) {
  auto account = args.text("account");
  if (!account) return fail(account.error());
  // Keys are read one at a time, so when both are bad the error is about the account.
  auto path = args.text("path");
  if (!path) return fail(path.error());
  return service_job(host, [account = std::move(*account), path = std::move(*path)](Service& service) {
    return written_null(sync_one_folder(service, account, path));
  });
}

// The operation learns from at most a few thousand people: a limit past
// 32 bits asks for no more than that.
Result<PoolJob> mail_people_command(CommandHost& host, Args& args) {
  auto prefix = args.text("prefix");
  if (!prefix) return fail(prefix.error());
  auto limit = args.unsigned_integer("limit");
  if (!limit) return fail(limit.error());
  // The limit is capped while still 64 bits wide. Casting first would wrap: 4294967296 would
  // become 0 and ask for nobody, where now it becomes 4294967295.
  const auto bounded = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(*limit, std::numeric_limits<std::uint32_t>::max()));
  return service_job(host, [prefix = std::move(*prefix), bounded](Service& service) {
    return written(people_suggestions(service, prefix, bounded), record_writer<std::vector<PersonSummary>>());
  });
}

Result<PoolJob> mail_set_flags_command(CommandHost& host, Args& args) {
  auto ids = args.text_list("ids");
  if (!ids) return fail(ids.error());
  auto flags = args.record("flags", from_window::flags_from_value);
  if (!flags) return fail(flags.error());
  return service_job(host, [ids = std::move(*ids), flags = std::move(*flags)](Service& service) {
    return written_null(set_message_flags(service, ids, flags));
  });
}

Result<PoolJob> mail_move_command(CommandHost& host, Args& args) {
  auto ids = args.text_list("ids");
  if (!ids) return fail(ids.error());
  // The reader checks kinds only and accepts a target with neither role nor folder, so what such a
  // target means is left to `move_messages`.
  auto target = args.record("target", from_window::target_from_value);
  if (!target) return fail(target.error());
  return service_job(host, [ids = std::move(*ids), target = std::move(*target)](Service& service) {
    return written_null(move_messages(service, ids, target));
  });
}

Result<PoolJob> mail_delete_command(CommandHost& host, Args& args) {
  auto ids = args.text_list("ids");
  if (!ids) return fail(ids.error());
  return service_job(host, [ids = std::move(*ids)](Service& service) { return written_null(delete_messages(service, ids)); });
}

Result<PoolJob> mail_snooze_command(CommandHost& host, Args& args) {
  auto ids = args.text_list("ids");
  if (!ids) return fail(ids.error());
  auto until = args.time_or_null("until");
  if (!until) return fail(until.error());
  // Only the outer result is unwrapped; a null time is not an error and goes on to
  // `snooze_messages` as it was read.
  return service_job(host, [ids = std::move(*ids), until = *until](Service& service) {
    return written_null(snooze_messages(service, ids, until));
  });
}

Result<PoolJob> mail_respond_to_invite_command(CommandHost& host, Args& args) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  auto answer = args.text("answer");
  if (!answer) return fail(answer.error());
  return service_job(host, [id = std::move(*id), answer = std::move(*answer)](Service& service) {
    // Builds the small answer object by hand, with `append_json_text` supplying the quotes: a
    // status of accepted gives {"status":"accepted"}.
    return written(respond_to_invite(service, id, answer), [](const std::string& status) {
      std::string out = "{\"status\":";
      append_json_text(out, status);
      out += '}';
      return out;
    });
  });
}

Result<PoolJob> mail_send_command(CommandHost& host, Args& args) {
  auto draft = args.record("draft", from_window::draft_from_value);
  if (!draft) return fail(draft.error());
  return service_job(host, [draft = std::move(*draft)](Service& service) {
    return written_null(send_draft(service, draft));
  });
}

Result<PoolJob> mail_save_draft_command(CommandHost& host, Args& args) {
  // Read exactly as for sending, so a draft must name its account even when it is only saved.
  auto draft = args.record("draft", from_window::draft_from_value);
  if (!draft) return fail(draft.error());
  return service_job(host, [draft = std::move(*draft)](Service& service) {
    return written_null(save_draft(service, draft));
  });
}

Result<PoolJob> mail_save_view_command(CommandHost& host, Args& args) {
  auto view = args.record("view", from_window::view_from_value);
  if (!view) return fail(view.error());
  return service_job(host, [view = std::move(*view)](Service& service) {
    return written_null(save_view(service, view));
  });
}

Result<PoolJob> mail_delete_view_command(CommandHost& host, Args& args) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  return service_job(host, [id = std::move(*id)](Service& service) { return written_null(delete_view(service, id)); });
}

Result<PoolJob> mail_set_setting_command(CommandHost& host, Args& args) {
  auto key = args.text("key");
  if (!key) return fail(key.error());
  // The value is taken as JSON of any kind; no kind is demanded here, because what fits depends on
  // the key, which `set_mail_setting` receives along with it.
  auto value = args.any("value");
  if (!value) return fail(value.error());
  return service_job(host, [key = std::move(*key), value = std::move(*value)](Service& service) {
    return written_null(set_mail_setting(service, key, value));
  });
}

Result<PoolJob> mail_sync_command(CommandHost& host, Args&) {
  return service_job(host, [](Service& service) {
    // Nothing is taken back from this call, so the answer is null even if an account fails to
    // sync; such an error shows in the account's state instead. Syncing a single folder differs,
    // as its result becomes the answer.
    sync_all_accounts(service);
    return written_null({});
  });
}

}  // namespace pelgo

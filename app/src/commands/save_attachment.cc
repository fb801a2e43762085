#include <memory>
#include <optional>

#include "commands/bodies.h"
#include "commands/save_file.h"
#include "service/reading.h"

namespace pelgo {

namespace {

constexpr std::string_view no_save_dialog = "This window cannot show a save dialog.";

// The chosen file is written on the pool, not on the thread that brings
// the dialog's answer (in the window, its main loop).
void write_answer(CommandHost& host, std::filesystem::path path, std::string bytes, Responder responder) {
  answer_job(host.runtime(), Family::mail_service, std::move(responder),
             [path = std::move(path), bytes = std::move(bytes)]() -> JobResult {
               const std::string shown = path.string();
               if (auto written = write_chosen_file(path, bytes); !written)
                 return fail("Could not save " + shown + ": " + written.error());
               return AnswerWriter([shown] { return json_quote(shown); });
             });
}

void ask_where(CommandHost& host, AttachmentData attachment, Responder responder) {
  SaveDialogRequest request{.name = preset_file_name(attachment.name), .start_folder = host.downloads_folder()};
  host.ask_save_path(std::move(request), [&host, bytes = std::move(attachment.bytes),
                                          responder = std::move(responder)](SaveDialogAnswer answer) mutable {
    if (!answer) responder.reject(answer.error());
    else if (!*answer) responder.resolve("null");
    else write_answer(host, std::move(**answer), std::move(bytes), std::move(responder));
  });
}

}  // namespace

void CommandHost::ask_save_path(SaveDialogRequest, SaveDialogDone done) { done(fail(std::string(no_save_dialog))); }

// The job only fetches the attachment; the dialog is asked for after it,
// so that a missing attachment or a stopped service opens none.
void mail_save_attachment_command(CommandHost& host, Args& args, Responder& responder) {
  auto message = args.text("messageId");
  if (!message) return responder.reject(message.error());
  auto file = args.text("fileId");
  if (!file) return responder.reject(file.error());
  auto fetched = std::make_shared<std::optional<AttachmentData>>();
  PoolJob job = service_job(host, [fetched, message = std::move(*message), file = std::move(*file)](Service& service) {
    auto attachment = save_attachment(service, message, file);
    if (!attachment) return JobResult(fail(std::move(attachment.error())));
    *fetched = std::move(*attachment);
    return JobResult(AnswerWriter([] { return std::string(); }));
  });
  host.runtime().spawn_blocking(
      std::move(job), [&host, fetched, responder = std::move(responder)](JobOutcome outcome) mutable {
        if (auto* failure = std::get_if<JobFailure>(&outcome))
          return responder.reject(failed_job_sentence(Family::mail_service, failure->description));
        if (auto& result = std::get<JobResult>(outcome); !result) return responder.reject(result.error());
        ask_where(host, std::move(**fetched), std::move(responder));
      });
}

}  // namespace pelgo

#include "commands/bodies.h"
#include "commands/save_file.h"
#include "service/reading.h"

namespace pelgo {

// One pool job does it all: the attachment is read first, so that a
// missing one or a stopped service opens no dialog; the dialog's wait and
// the write then hold this pool thread, never a runtime worker or the
// window's thread. The service is let go before the dialog opens.
Result<PoolJob> mail_save_attachment_command(CommandHost& host, Args& args) {
  auto message = args.text("messageId");
  if (!message) return fail(message.error());
  auto file = args.text("fileId");
  if (!file) return fail(file.error());
  return PoolJob([&host, service = service_of(host), message = std::move(*message),
                  file = std::move(*file)]() mutable -> JobResult {
    auto attachment = save_attachment(*std::exchange(service, nullptr), message, file);
    if (!attachment) return fail(std::move(attachment.error()));
    const auto chosen = host.ask_save_path(preset_file_name(attachment->name), host.downloads_folder());
    if (!chosen) return AnswerWriter([] { return std::string("null"); });
    const std::string shown = chosen->string();
    if (auto written = write_chosen_file(*chosen, attachment->bytes); !written)
      return fail("Could not save " + shown + ": " + written.error());
    return AnswerWriter([shown] { return json_quote(shown); });
  });
}

}  // namespace pelgo

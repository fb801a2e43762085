// service/sending.h: sending the composer's message, saving it as a draft,
// and removing the copy a later save or the send replaces.
//
// All run on the calling pool thread. SMTP is spoken there too, holding no
// lock of the service; workers are waited for (options->reply_wait) with no
// lock held.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/reading.h"
#include "service/service.h"
#include "smtp/smtp.h"
#include "util/result.h"

namespace pelgo {

inline constexpr std::string_view no_drafts_folder_sentence = "This account has no Drafts folder to save into.";
inline constexpr std::string_view no_identity_to_send_sentence =
    "This Thunderbird account has no identity to send as. Remove it and add it again.";
inline constexpr std::string_view no_identity_to_save_sentence = "This Thunderbird account has no identity to save as.";

// Once the server has accepted the message the answer is success, whatever
// becomes of the sent copy, the answered mark or the old draft. A failed
// send keeps the saved draft.
Status send_draft(Service& service, const Draft& draft);

// Appends the draft to the account's drafts folder, then removes the copy
// it replaces.
Status save_draft(Service& service, const Draft& draft);

// Deletes the saved copy wherever it lies now; failures are dropped.
void remove_saved_draft(Service& service, const std::string& id);

// Whether the SMTP server is the one of a mail service that files its own
// copies of sent mail (Google's), so the program keeps none.
bool server_keeps_sent_copies(std::string_view smtp_host);

// Sends the message through the account's SMTP server. The moment the
// server has taken it, its copy for the Sent folder is queued (unless the
// server files one itself), before the connection ends, so that neither a
// slow goodbye nor a crash loses it; then the answered mark goes on
// `answered` (a message id), when given. Fails only with the SMTP failure,
// while the message was not taken.
Status send_keeping_copy(Service& service, const std::string& account, const AccountConfig& config,
                         const Credential& credential, const OutgoingMessage& message,
                         const std::optional<std::string>& answered);

}  // namespace pelgo

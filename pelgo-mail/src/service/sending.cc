/*
 * Sends a composed draft or stores it in the drafts folder. Both paths load the account and the
 * attachments first, so a failure there ends the call before anything reaches a server. They then
 * split: a Thunderbird account goes through its worker to the bridge, while any other account
 * speaks SMTP to send and has its worker append to save. The saved draft being replaced is removed
 * only after the new message or copy has succeeded. The store's lock is held in small scopes that
 * end before a worker is called.
 */
#include "service/sending.h"

#include <array>
#include <exception>

#include "service/accounts.h"
#include "service/flags.h"
#include "service/moved.h"
#include "service/moving.h"
#include "service/outbox.h"
#include "util/log.h"

namespace pelgo {

namespace {

// Compared with a lower-cased host, so entries must be lower case. The array type carries the
// count, which has to grow with the list.
constexpr std::array<std::string_view, 2> google_mail_domains = {"gmail.com", "googlemail.com"};

// A step around a delivery must not turn the answer into a failure, not
// even when a lock was left poisoned.
template <class F>
void unfailing(const std::string& account, std::string_view step, F&& run) {
  // Handles exceptions only. A Status returned by a step is not seen here, so the step itself has
  // to check or drop it.
  try {
    run();
  } catch (const std::exception& e) {
    notice(account + ": " + std::string(step) + " failed: " + e.what());
  }
}

// Callers check two layers: a failure means the store could not be read, while an empty optional
// means that no folder has the drafts role.
Result<std::optional<std::string>> drafts_path(Service& service, const std::string& account) {
  Result<std::optional<Folder>> drafts;
  {
    auto db = service.store->lock();
    drafts = store_folder_by_role(*db, account, "drafts");
  }
  if (!drafts) return fail(local_copy_error(drafts.error()));
  if (!*drafts) return std::optional<std::string>();
  return std::optional<std::string>((*drafts)->path);
}

Status send_through_bridge(Service& service, const Draft& draft, const AccountConfig& config,
                           std::vector<OutgoingAttachment> files) {
  if (!config.identity) return fail(std::string(no_identity_to_send_sentence));
  // Stays empty when the key does not parse; the reply is then sent without naming the message it
  // answers.
  std::optional<std::uint32_t> answered_uid;
  if (draft.in_reply_to) {
    if (auto parts = parse_message_key(*draft.in_reply_to)) answered_uid = parts->uid;
  }
  // The request takes the files and the reply by move, so this builder can fill only one request.
  auto sent = ask_worker<void>(service, draft.account, [&](Reply<Status> reply) {
    return SendThroughBridge{.identity = *config.identity,
                             .draft = draft,
                             .files = std::move(files),
                             .answered_uid = answered_uid,
                             .reply = std::move(reply)};
  });
  if (!sent) return sent;
  unfailing(draft.account, "after sending, fetching the sent folder", [&] {
    Result<std::optional<Folder>> folder;
    {
      auto db = service.store->lock();
      folder = store_folder_by_role(*db, draft.account, "sent");
    }
    // Without a known sent folder there is nothing to fetch. A request that cannot be handed over
    // is dropped, since the message has already gone.
    if (folder && *folder) (void)send_to_worker(service, draft.account, SyncFolder{.path = (*folder)->path});
  });
  if (draft.draft_of) unfailing(draft.account, "after sending, removing the saved draft", [&] {
      remove_saved_draft(service, *draft.draft_of);
    });
  return {};
}

// Credentials, original and message are settled before SMTP starts; a failure among them returns
// without touching account_errors.
Status send_by_smtp(Service& service, const Draft& draft, const AccountConfig& config,
                    std::vector<OutgoingAttachment> files) {
  auto credential = account_credentials(*service.credentials, draft.account, config);
  if (!credential) return fail(credential.error());
  std::optional<ThreadHeaders> thread;
  if (draft.in_reply_to) {
    // Without the original the reply still goes, only unthreaded.
    if (auto original = read_message(service, *draft.in_reply_to)) thread = thread_headers(original->raw);
  }
  auto message = build_message_to_send(config, draft, std::move(files), std::move(thread));
  if (!message) return fail(message.error());
  // An error here means the message was not taken, so returning before the removal below keeps the
  // saved draft.
  if (auto sent = send_keeping_copy(service, draft.account, config, *credential, *message, draft.in_reply_to); !sent) {
    note_sign_in_failure(*service.credentials, draft.account, config, sent.error());
    // A refused password is recognised by the wording of the error, so that wording and
    // refused_password_words must stay in step. Other failures, such as an unreachable host, are
    // only returned.
    if (sent.error().find(refused_password_words) != std::string::npos) {
      (*service.account_errors->lock())[draft.account] = enter_password_again(sent.error());
      if (service.notify) service.notify(Json{{"accounts", true}});
    }
    return sent;
  }
  if (draft.draft_of) unfailing(draft.account, "after sending, removing the saved draft", [&] {
      remove_saved_draft(service, *draft.draft_of);
    });
  return {};
}

}  // namespace

// Lower-cases ASCII letters only, independent of locale, then searches for each domain:
// "SMTP.Gmail.com" becomes "smtp.gmail.com", which holds "gmail.com", so true; "localhost" gives
// false.
bool server_keeps_sent_copies(std::string_view smtp_host) {
  std::string host(smtp_host);
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view domain : google_mail_domains)
    if (host.find(domain) != std::string::npos) return true;
  return false;
}

namespace {

// The attachments as the message writer takes them.
std::vector<OutgoingAttachment> outgoing_attachments(std::vector<AttachmentData> files) {
  std::vector<OutgoingAttachment> out;
  out.reserve(files.size());
  for (AttachmentData& file : files)
    out.push_back(OutgoingAttachment{.name = std::move(file.name), .type = std::move(file.type),
                                     .data = std::move(file.bytes)});
  return out;
}

}  // namespace

Status send_keeping_copy(Service& service, const std::string& account, const AccountConfig& config,
                         const Credential& credential, const OutgoingMessage& message,
                         const std::optional<std::string>& answered) {
  // Decided before the message goes, so that nothing after the server has
  // taken it waits on the worker.
  std::optional<std::string> copy_to;
  // copy_to stays empty when the server files its own copy, when no folder is found, or when the
  // lookup fails. The message goes in each case, and no copy is queued.
  if (!server_keeps_sent_copies(config.smtp.host)) {
    unfailing(account, "before sending, finding the folder for its copy", [&] {
      if (auto folder = sent_copy_folder(service, account); folder && *folder) copy_to = std::move(*folder);
    });
  }
  auto sent = send_mail(config, credential, message, [&] {
    // The guard sits inside the callback because an exception leaving it would pass through
    // send_mail and turn an accepted message into a failed send.
    if (copy_to) unfailing(account, "after sending, keeping its copy", [&] {
        keep_sent_copy(service, account, *copy_to, message.bytes);
      });
  });
  if (!sent) return sent;
  if (answered) unfailing(account, "after sending, marking the answered message", [&] {
      (void)set_message_flags(service, {*answered}, Flags{.answered = true});
    });
  return {};
}

Status send_draft(Service& service, const Draft& draft) {
  auto config = find_account(*service.store, draft.account);
  if (!config) return fail(config.error());
  auto files = draft_attachments(service, draft.files);
  if (!files) return fail(files.error());
  if (is_thunderbird_account(*config))
    return send_through_bridge(service, draft, *config, outgoing_attachments(std::move(*files)));
  return send_by_smtp(service, draft, *config, outgoing_attachments(std::move(*files)));
}

Status save_draft(Service& service, const Draft& draft) {
  auto config = find_account(*service.store, draft.account);
  if (!config) return fail(config.error());
  auto files = draft_attachments(service, draft.files);
  if (!files) return fail(files.error());
  // A missing drafts folder is an error only on the append path below; the bridge path goes on and
  // merely skips the final fetch.
  auto drafts = drafts_path(service, draft.account);
  if (!drafts) return fail(drafts.error());

  if (!is_thunderbird_account(*config)) {
    if (!*drafts) return fail(std::string(no_drafts_folder_sentence));
    // No thread headers go into the saved draft; send_by_smtp works them out from in_reply_to at
    // sending time.
    auto message = build_outgoing_message(*config, draft, outgoing_attachments(std::move(*files)), std::nullopt);
    if (!message) return fail(message.error());
    // Waits for the append's answer, so a failed append returns with the old copy still in place.
    auto appended = ask_worker<void>(service, draft.account, [&](Reply<Status> reply) {
      return Append{.path = **drafts, .message = std::move(message->bytes), .draft = true, .reply = std::move(reply)};
    });
    if (!appended) return appended;
  } else {
    if (!config->identity) return fail(std::string(no_identity_to_save_sentence));
    if (auto saved = save_draft_through_bridge(service, draft.account, *config->identity,
                                               outgoing_attachments(std::move(*files)), draft);
        !saved)
      return saved;
  }
  if (draft.draft_of) remove_saved_draft(service, *draft.draft_of);
  // Requested after the removal, so one fetch can bring in the new copy and the loss of the old
  // one.
  if (*drafts) return send_to_worker(service, draft.account, SyncFolder{.path = **drafts});
  return {};
}

void remove_saved_draft(Service& service, const std::string& id) {
  // The id may predate a move. The current one is used when it can be found, otherwise the id as
  // given.
  auto current = current_message_id(service, id);
  (void)delete_messages(service, {current ? *current : id});
}

}  // namespace pelgo

/*
 * Mails the organizer of an invitation the chosen answer as an iCalendar reply. The answer word is
 * looked up in a fixed table, then the message is read, its account loaded, the calendar part
 * turned into a reply and the reply wrapped in a mail, which goes out with the account's
 * credentials. Each step returns its error at once, so nothing is sent unless all the steps before
 * it succeeded.
 */
#include "service/invite_answers.h"

#include <array>

#include "calendar/calendar.h"
#include "message/message.h"
#include "service/accounts.h"
#include "service/reading.h"
#include "service/sending.h"
#include "smtp/smtp.h"

namespace pelgo {

namespace {

struct AnswerWords {
  std::string_view answer;
  std::string_view partstat;
  std::string_view subject_word;
  std::string_view phrase;
  std::string_view status;
};

constexpr std::array<AnswerWords, 3> answers = {{
    {"accept", "ACCEPTED", "Accepted", "has accepted", "accepted"},
    {"tentative", "TENTATIVE", "Tentative", "might come to", "tentative"},
    {"decline", "DECLINED", "Declined", "has declined", "declined"},
}};

}  // namespace

Result<std::string> respond_to_invite(Service& service, const std::string& id, const std::string& answer) {
  const AnswerWords* words = nullptr;
  // The match is exact: "Accept" or "accepted" finds no row and is refused before the message is
  // read.
  for (const AnswerWords& w : answers)
    if (w.answer == answer) words = &w;
  if (!words) return fail("\"" + answer + "\" is not an answer to an invitation: accept, tentative or decline.");

  auto read = read_message(service, id);
  if (!read) return fail(read.error());
  const std::string& account = read->summary.account;
  auto config = find_account(*service.store, account);
  if (!config) return fail(config.error());
  // Checked before the invitation is looked for, so such an account gets this sentence even when
  // the message has no invitation.
  if (is_thunderbird_account(*config)) return fail(std::string(answer_in_thunderbird_sentence));
  auto calendar = invitation_part(read->raw);
  if (!calendar) return fail(std::string(no_invitation_sentence));

  const Person attendee{.name = config->name, .address = config->email};
  auto reply = build_invite_reply(*calendar, attendee, words->partstat, epoch_ms(service.options->clock));
  if (!reply) return fail(reply.error());
  const std::string subject = std::string(words->subject_word) + ": " + reply->title;
  // For the name Ann, the title Lunch and "accept", the subject is "Accepted: Lunch" and the text
  // reads: Ann has accepted "Lunch". An empty name falls back to the address.
  const std::string text = (attendee.name.empty() ? attendee.address : attendee.name) + " " +
                           std::string(words->phrase) + " \"" + reply->title + "\".";
  auto mail = build_reply_mail(*config, reply->organizer, subject, text, reply->text);
  if (!mail) return fail(mail.error());

  auto credential = account_credentials(*service.credentials, account, *config);
  if (!credential) return fail(credential.error());
  if (auto sent = send_keeping_copy(service, account, *config, *credential, *mail, read->summary.id); !sent) {
    note_sign_in_failure(*service.credentials, account, *config, sent.error());
    return fail(sent.error());
  }
  return std::string(words->status);
}

}  // namespace pelgo

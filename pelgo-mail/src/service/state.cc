/*
 * Builds the one snapshot of what surrounds the message list. The recorded account errors are
 * copied first; then a single hold of the store lock reads accounts, folder counts, outbox
 * failures, views, invitations and settings, so that they belong to the same moment. With that
 * lock released, each account gets at most one error to show, and the invitations are expanded
 * into the agenda. A failed store read ends the snapshot with a sentence and no partial state.
 */
#include "service/state.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calendar/calendar.h"
#include "service/outbox.h"

namespace pelgo {

namespace {

// Account a1 gives the view account-a1 with the query account:a1. An empty color stays an empty
// string here; it does not become an absent one.
View account_view(const StoredAccount& account) {
  return View{.id = "account-" + account.id, .name = account.config.label, .icon = std::nullopt,
              .color = account.config.color, .query = "account:" + account.id};
}

bool is_password_account(const AccountConfig& config) {
  return !is_oauth_account(config) && !is_thunderbird_account(config);
}

// A provider left over in a password account's config is not copied, and servers and user are
// copied for password accounts alone, so the window gets no field that does not apply.
AccountSummary summary_of(const StoredAccount& account) {
  const AccountConfig& config = account.config;
  AccountSummary summary{.id = account.id, .email = config.email, .name = config.name, .label = config.label,
                         .color = config.color, .backend = config.backend};
  if (is_oauth_account(config)) summary.provider = config.provider;
  if (is_password_account(config)) {
    summary.imap = config.imap;
    summary.smtp = config.smtp;
    summary.user = config.user;
  }
  return summary;
}

std::optional<std::string> signin_failure(Service& service, const std::string& account) {
  auto failures = service.credentials->signin_failures.lock();
  auto found = failures->find(account);
  if (found == failures->end()) return std::nullopt;
  return found->second;
}

// The missing-password sentence has to match whole, while the refusal words may stand anywhere in
// a longer error.
bool error_wants_password(const std::string& error) {
  return error == password_missing_sentence || error.find(refused_password_words) != std::string::npos;
}

// Today's local midnight, in ms.
std::int64_t agenda_start(const Clock& clock) {
  // Goes by way of the local date instead of subtracting the hours shown on the clock, so a day
  // with a clock change still gives its true midnight.
  return local_time_to_ms(WallTime{.day = local_date_at(epoch_ms(clock))});
}

struct Invitations {
  std::vector<StoredInvite> invites;
  std::map<std::string, std::string> colors;  // by account id
};

Result<Invitations> read_invitations(Store& store) {
  auto invites = store_invites(store);
  if (!invites) return fail(invites.error());
  auto accounts = store_accounts(store);
  if (!accounts) return fail(accounts.error());
  Invitations read{.invites = std::move(*invites), .colors = {}};
  for (const StoredAccount& account : *accounts) read.colors.emplace(account.id, account.config.color);
  return read;
}

// An invitation whose account is not stored still gets an entry, with a null color.
std::vector<Json> agenda_of(const Invitations& read, std::int64_t start, std::int64_t end) {
  std::vector<Json> agenda;
  for (const Occurrence& occurrence : occurrences_in_range(read.invites, start, end)) {
    auto color = read.colors.find(occurrence.account);
    agenda.push_back(Json{{"account", occurrence.account},
                          {"allDay", occurrence.all_day},
                          {"color", color == read.colors.end() ? Json(nullptr) : Json(color->second)},
                          {"end", occurrence.end},
                          {"location", occurrence.location},
                          {"message", occurrence.message},
                          {"organizer", occurrence.organizer},
                          {"start", occurrence.start},
                          {"title", occurrence.title}});
  }
  return agenda;
}

}  // namespace

Result<MailState> mail_state_snapshot(Service& service) {
  // A copy, so that no worker waits to record an error, and no command to
  // read one, while the store counts every folder.
  const std::map<std::string, std::string> errors = *service.account_errors->lock();
  MailState state;
  Invitations invitations;
  std::vector<StoredAccount> accounts;
  std::vector<std::optional<OutboxFailure>> outboxes;
  {
    auto db = service.store->lock();
    auto stored = store_accounts(*db);
    if (!stored) return fail(local_copy_error(stored.error()));
    accounts = std::move(*stored);
    // Adds one entry to outboxes per account, in the same order; the loop after the lock pairs the
    // two by index.
    for (const StoredAccount& account : accounts) {
      auto folders = store_folder_counts(*db, account.id);
      if (!folders) return fail(local_copy_error(folders.error()));
      state.folders.push_back(AccountFolders{.account = account.id, .folders = std::move(*folders)});
      auto outbox = store_outbox_failure(*db, account.id);
      if (!outbox) return fail(local_copy_error(outbox.error()));
      outboxes.push_back(std::move(*outbox));
    }
    auto views = store_views(*db);
    if (!views) return fail(local_copy_error(views.error()));
    for (const StoredAccount& account : accounts) state.views.push_back(account_view(account));
    state.views.insert(state.views.end(), views->begin(), views->end());
    auto read = read_invitations(*db);
    if (!read) return fail(local_copy_error(read.error()));
    invitations = std::move(*read);
    auto settings = store_settings(*db);
    if (!settings) return fail(local_copy_error(settings.error()));
    state.settings = std::move(*settings);
  }
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    const StoredAccount& account = accounts[i];
    AccountSummary summary = summary_of(account);
    // The recorded error comes first, then the sign-in failure, then the sent copy's failure; each
    // shows only when those before it are absent.
    const auto error = errors.find(account.id);
    if (error != errors.end())
      summary.error = error->second;
    else
      summary.error = signin_failure(service, account.id);
    if (const auto& outbox = outboxes[i]; outbox && !summary.error)
      summary.error = sent_copy_failure_text(outbox->path, outbox->error, outbox->failures, outbox->parked);
    // Looks past the error shown: with "Offline." recorded and a sign-in failure as well, the text
    // is "Offline." but needs_password is still true.
    if (is_password_account(account.config)) {
      summary.needs_password = signin_failure(service, account.id).has_value() ||
                               (error != errors.end() && error_wants_password(error->second));
    }
    state.accounts.push_back(std::move(summary));
  }
  // A hostile invitation may be slow to expand; no worker waits for it.
  const std::int64_t start = agenda_start(service.options->clock);
  // The span is a fixed 15 times 24 hours, so when the clocks go forward on the way it ends at
  // 01:00 local time.
  state.agenda = agenda_of(invitations, start, start + agenda_span_ms);
  state.secret_store = secret_store_kind(service.credentials->secrets);
  return state;
}

}  // namespace pelgo

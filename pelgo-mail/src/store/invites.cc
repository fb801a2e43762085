/*
 * Keeps invitations and snoozes beside the messages they belong to. An invitation is keyed by
 * folder and UID; a snooze by account and the text that snooze_key picks, for setting and clearing
 * alike. Writing a key again replaces its value.
 */
#include "store/sqlite.h"
#include "store/store.h"
#include "store/try.h"

namespace pelgo {

Status store_upsert_invite(Store& store, std::string_view account, std::int64_t folder, std::uint32_t uid,
                           std::string_view body) {
  return sql::run(store.db(),
                  "INSERT INTO invite (folder, uid, account, body) VALUES (?1, ?2, ?3, ?4) "
                  "ON CONFLICT(folder, uid) DO UPDATE SET body = excluded.body",
                  folder, uid, account, body);
}

// Inner joins leave out an invitation whose message or folder row is missing. The test for a NULL
// role is needed because NULL NOT IN (...) is NULL, which would drop folders without a role.
Result<std::vector<StoredInvite>> store_invites(Store& store) {
  PELGO_LET(s, sql::Statement::prepare(store.db(),
                                       "SELECT i.account, i.folder, i.uid, m.date, i.body FROM invite i "
                                       "JOIN message m ON m.folder = i.folder AND m.uid = i.uid "
                                       "JOIN folder f ON f.id = i.folder "
                                       "WHERE f.role IS NULL OR f.role NOT IN ('trash', 'junk')"));
  std::vector<StoredInvite> out;
  for (;;) {
    PELGO_LET(more, s.step());
    if (!more) return out;
    StoredInvite invite;
    std::int64_t folder = 0, uid = 0;
    PELGO_TRY(invite.account, s.key(0));
    PELGO_TRY(folder, s.integer(1));
    PELGO_TRY(uid, s.integer(2));
    PELGO_TRY(invite.date, s.integer(3));
    PELGO_TRY(invite.body, s.text(4));
    invite.id = make_message_key(invite.account, folder, static_cast<std::uint32_t>(uid));
    out.push_back(std::move(invite));
  }
}

// The Message-ID stays the same when a message changes folders; the fallback, its id, contains the
// folder and UID.
std::string snooze_key(const MessageSummary& message) {
  return message.message_id ? *message.message_id : message.id;
}

Status store_snooze(Store& store, const MessageSummary& message, std::optional<std::int64_t> until) {
  Store::Db& db = store.db();
  const std::string key = snooze_key(message);
  // Deleting a snooze that is not there succeeds.
  if (!until) return sql::run(db, "DELETE FROM snooze WHERE account = ?1 AND key = ?2", message.account, key);
  return sql::run(db,
                  "INSERT INTO snooze (account, key, until) VALUES (?1, ?2, ?3) "
                  "ON CONFLICT(account, key) DO UPDATE SET until = excluded.until",
                  message.account, key, *until);
}

}  // namespace pelgo

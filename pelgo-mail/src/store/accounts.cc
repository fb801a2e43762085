#include "store/sqlite.h"
#include "store/store.h"
#include "store/try.h"

namespace pelgo {

namespace {

// The place after every row of the table; 1 when it is empty.
Result<std::int64_t> next_position(Store::Db& db, const char* query) {
  PELGO_LET(s, sql::Statement::prepare(db, query));
  PELGO_LET(found, s.step());
  if (!found) return fail("Query returned no rows");
  return s.integer(0);
}

}  // namespace

Status store_save_account(Store& store, std::string_view id, const AccountConfig& config) {
  Store::Db& db = store.db();
  const std::string text = account_config_json(config);
  PELGO_LET(position, next_position(db, "SELECT COALESCE(MAX(position), 0) + 1 FROM account"));
  return sql::run(db,
                  "INSERT INTO account (id, config, position) VALUES (?1, ?2, ?3) "
                  "ON CONFLICT(id) DO UPDATE SET config = excluded.config",
                  id, text, position);
}

Result<std::vector<StoredAccount>> store_accounts(Store& store) {
  PELGO_LET(s, sql::Statement::prepare(store.db(), "SELECT id, config FROM account ORDER BY position, id"));
  std::vector<StoredAccount> out;
  for (;;) {
    PELGO_LET(more, s.step());
    if (!more) return out;
    PELGO_LET(id, s.key(0));
    PELGO_LET(text, s.text(1));
    // An account whose config does not read is left out, not an error.
    auto config = account_config_from_json(text);
    if (config) out.push_back({std::move(id), std::move(*config)});
  }
}

Status store_remove_account(Store& store, std::string_view id) {
  Store::Db& db = store.db();
  // One transaction, so that a stop half-way never keeps the account while
  // its queued changes and sent copies are already gone.
  PELGO_LET(tx, sql::Transaction::begin(db));
  for (const char* text : {
           "DELETE FROM pending_flags WHERE account = ?1",
           "DELETE FROM pending_move WHERE account = ?1",
           "DELETE FROM pending_sent WHERE account = ?1",
           "DELETE FROM invite WHERE account = ?1",
           "DELETE FROM message WHERE account = ?1",
           "DELETE FROM folder WHERE account = ?1",
           "DELETE FROM snooze WHERE account = ?1",
           "DELETE FROM account WHERE id = ?1",
       })
    PELGO_CHECK(sql::run(db, text, id));
  return tx.commit();
}

Status store_set_setting(Store& store, std::string_view key, const Json& value) {
  return sql::run(store.db(),
                  "INSERT INTO setting (key, value) VALUES (?1, ?2) "
                  "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                  key, setting_value_json(value));
}

Result<bool> store_has_setting(Store& store, std::string_view key) {
  PELGO_LET(s, sql::query(store.db(), "SELECT EXISTS(SELECT 1 FROM setting WHERE key = ?1)", key));
  PELGO_LET(found, s.step());
  if (!found) return fail("Query returned no rows");
  PELGO_LET(exists, s.integer(0));
  return exists != 0;
}

Result<Json> store_settings(Store& store) {
  // Keys beginning with "_" are the store's own and never reach the window.
  PELGO_LET(s, sql::Statement::prepare(store.db(),
                                       "SELECT key, value FROM setting WHERE key NOT LIKE '\\_%' ESCAPE '\\'"));
  Json out = Json::object();
  for (;;) {
    PELGO_LET(more, s.step());
    if (!more) return out;
    PELGO_LET(key, s.text(0));
    PELGO_LET(text, s.text(1));
    auto value = json_parse_strict(text);
    out[key] = value ? std::move(*value) : Json(nullptr);
  }
}

Result<std::vector<View>> store_views(Store& store) {
  PELGO_LET(s, sql::Statement::prepare(store.db(), "SELECT body FROM view ORDER BY position, id"));
  std::vector<View> out;
  // A failure while stepping ends the list with what was read so far; a
  // body that does not read is left out.
  for (;;) {
    auto more = s.step();
    if (!more || !*more) return out;
    auto text = s.text(0);
    if (!text) continue;
    auto view = view_from_json(*text);
    if (view) out.push_back(std::move(*view));
  }
}

Status store_save_view(Store& store, const View& view) {
  Store::Db& db = store.db();
  PELGO_LET(position, next_position(db, "SELECT COALESCE(MAX(position), 0) + 1 FROM view"));
  return sql::run(db,
                  "INSERT INTO view (id, body, position) VALUES (?1, ?2, ?3) "
                  "ON CONFLICT(id) DO UPDATE SET body = excluded.body",
                  view.id, view_body_json(view), position);
}

Status store_delete_view(Store& store, std::string_view id) {
  return sql::run(store.db(), "DELETE FROM view WHERE id = ?1", id);
}

}  // namespace pelgo

// store/store.h: the local mail database, mail.sqlite3.
//
// Not thread-safe: the engine's connection mutex is off, and the mail
// service holds its one store lock around every call. Operations return the
// engine's errors unchanged; the service words the sentences.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "store/records.h"
#include "util/result.h"

namespace pelgo {

class Store {
 public:
  struct Db;  // the connection; defined in store/sqlite.h
  explicit Store(std::unique_ptr<Db> db);
  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  Db& db() { return *db_; }

 private:
  std::unique_ptr<Db> db_;
};

constexpr auto store_busy_timeout = std::chrono::milliseconds(5000);

// Opens or creates the file, runs the schema and the start-up fix-ups.
// Blocks up to busy_timeout while another connection holds the write lock.
Result<Store> store_open(const std::filesystem::path& file,
                         std::chrono::milliseconds busy_timeout = store_busy_timeout);

}  // namespace pelgo

// store/list_joins.h: the message list's joins, in memory. Each listed
// message is joined to its queued move, the folder it is shown in and its
// snooze: four lookups in the engine for every row, more than half of the
// engine's work for the list. Those tables hold a few rows, read once per
// list; each row's place is then found in memory, as the engine would
// find it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "store/records.h"
#include "store/sqlite.h"

namespace pelgo {

class ListJoins {
 public:
  // Where the list shows a message, as the joined columns read.
  struct Place {
    std::optional<std::string_view> role;
    std::string_view path;
    std::optional<std::int64_t> snoozed_until;
  };
  enum class Found {
    shown,
    hidden,  // the list leaves the message out
    unsure,  // its values are of types the engine compares in ways of its own: ask the engine
  };

  // The tables as they are in the connection's view; none when one holds
  // more than `most` rows, two rows under one key, or a value of a type
  // the list does not write there. The list then joins in the engine.
  static Result<std::optional<ListJoins>> load(Store::Db& db, std::size_t most);

  // The place of the row in a list of `scope`. The row's first four
  // columns are the message's folder, UID, account and Message-ID.
  // `scratch` is the caller's, for the snooze's key.
  Found place(const sql::Statement& row, const Scope& scope, Place& out, std::string& scratch) const;

 private:
  struct Folder {
    std::optional<std::string> role;
    std::string path;
  };
  struct Move {
    std::string account;
    std::string dest;
  };
  struct PairHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& p) const {
      return std::hash<std::int64_t>()(p.first * 1000003 ^ p.second);
    }
  };

  std::unordered_map<std::int64_t, Folder> folders_;
  std::unordered_map<std::string, std::int64_t> folder_by_path_;  // keyed by pair_key(account, path)
  std::unordered_map<std::pair<std::int64_t, std::int64_t>, Move, PairHash> moves_;
  std::unordered_map<std::string, std::int64_t> snoozes_;  // keyed by pair_key(account, key)
};

}  // namespace pelgo

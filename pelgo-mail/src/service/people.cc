/*
 * Counts who appears in stored messages and ranks those who match what was typed. count_people
 * reads the rows' JSON and hands each sender and recipient to count_person, which merges them by
 * lower-cased address; the folded address and name are then kept beside each summary so that a
 * query costs only prefix comparisons. people_suggestions holds that count in the service's
 * PeopleCache under the store version it was read at, and counts again once the version differs.
 * The user's own addresses are filtered on each call.
 */
#include "service/people.h"

#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "store/records.h"
#include "util/guarded.h"
#include "util/utf8.h"
#include "util/white_space.h"

namespace pelgo {

namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// The root locale: lower-casing must not follow the user's language (a
// Turkish "I" would otherwise lose its match).
UCaseMap* root_case_map() {
  // Each thread opens its own map on first use and closes it when the thread ends. If opening
  // fails the pointer is null and stays so for that thread, and lower_case then returns its text
  // with capitals kept.
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", 0, &status));
  }();
  return map.get();
}

// Lists only lower-case letters, so the text must go through lower_case first. An empty view means
// no entry, and fold_for_search then keeps the letter as it is.
std::string_view folded_letter(char32_t c) {
  switch (c) {
    case U'à': case U'á': case U'â': case U'ã': case U'ä': case U'å': case U'ā': case U'ă': case U'ą':
      return "a";
    case U'ç': case U'ć': case U'č':
      return "c";
    case U'ď': case U'đ':
      return "d";
    case U'è': case U'é': case U'ê': case U'ë': case U'ē': case U'ė': case U'ę': case U'ě':
      return "e";
    case U'ì': case U'í': case U'î': case U'ï': case U'ī': case U'į': case U'ı':
      return "i";
    case U'ĺ': case U'ľ': case U'ł':
      return "l";
    case U'ñ': case U'ń': case U'ň':
      return "n";
    case U'ò': case U'ó': case U'ô': case U'õ': case U'ö': case U'ø': case U'ō': case U'ő':
      return "o";
    case U'ŕ': case U'ř':
      return "r";
    case U'ś': case U'ş': case U'š':
      return "s";
    case U'ţ': case U'ť': case U'ț':
      return "t";
    case U'ù': case U'ú': case U'û': case U'ü': case U'ū': case U'ů': case U'ű': case U'ų':
      return "u";
    case U'ý': case U'ÿ':
      return "y";
    case U'ź': case U'ż': case U'ž':
      return "z";
    case U'ß':
      return "ss";
    case U'æ':
      return "ae";
    case U'œ':
      return "oe";
    default:
      return {};
  }
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ASCII letters lower-case alike in every locale, the root one included.
void ascii_lower_into(std::string& out, std::string_view text) {
  out.assign(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// Whether the query begins the address, the name or one of the name's
// words (cut at commas and white space), all three folded already.
bool folded_matches(std::string_view query, std::string_view address, std::string_view name) {
  if (query.empty() || address.starts_with(query)) return true;
  std::string_view rest = name;
  // Each word starts at the text's start or after a comma or white space.
  bool at_word = true;
  // For the query "mul" and the name "anna muller", the test fails at "a", the rest of that word
  // is skipped, the space sets at_word, and "muller" matches. Since the comparison runs against
  // the whole rest of the name, "anna m" matches too.
  while (!rest.empty()) {
    if (rest.front() == ',') {
      rest.remove_prefix(1);
      at_word = true;
      continue;
    }
    if (const std::size_t space = white_space_prefix(rest); space != 0) {
      rest.remove_prefix(space);
      at_word = true;
      continue;
    }
    if (at_word && rest.starts_with(query)) return true;
    at_word = false;
    rest.remove_prefix(1);
  }
  return false;
}

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// By key: the address trimmed and lower-cased.
using PeopleByKey = std::unordered_map<std::string, PersonSummary, TextHash, std::equal_to<>>;

// Full Unicode lower-casing, independent of the user's locale.
std::string lower_case(std::string_view text) {
  if (is_ascii(text)) {
    std::string out;
    ascii_lower_into(out, text);
    return out;
  }
  const std::string valid = utf8_valid(text) ? std::string(text) : utf8_repair(text);
  UCaseMap* map = root_case_map();
  if (map == nullptr || valid.empty()) return valid;
  // Lower-casing can lengthen UTF-8: "İ" grows from two bytes to three. Ten of them are 20 bytes,
  // the buffer holds 28 and 30 are needed, so ICU reports an overflow with the needed length and
  // the second round runs with exactly that size.
  std::string out(valid.size() + 8, '\0');
  for (int round = 0; round < 2; ++round) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), valid.data(),
                                                static_cast<int32_t>(valid.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) return valid;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return valid;
}

// `key` is scratch space, kept between calls so that most keys cost no
// allocation.
void count_person(PeopleByKey& people, std::string& key, const Person& person, std::int64_t date) {
  const std::string_view address = trim_white_space(person.address);
  if (is_ascii(address)) {
    ascii_lower_into(key, address);
  } else {
    key = lower_case(address);
  }
  if (key.empty() || key.find('@') == std::string::npos) return;
  auto at = people.find(std::string_view(key));
  // The first spelling met under a key stays; later ones only affect the count, name and date, so
  // the order of the rows decides which capitals are shown.
  if (at == people.end()) {
    at = people.emplace(key, PersonSummary{}).first;
    at->second.address = std::string(address);
  }
  PersonSummary& entry = at->second;
  // Counts appearances, not messages: an address in both To and Cc of one row adds two.
  ++entry.count;
  const std::string_view name = trim_white_space(person.name);
  // With rows newest first, "Ann" dated 50 is not replaced by "Annie" dated 40, but a blank name
  // dated 50 is filled from 40. On equal dates the one counted later wins if it has a name.
  if (date >= entry.last) {
    entry.last = date;
    if (!name.empty()) entry.name = std::string(name);
  } else if (entry.name.empty()) {
    entry.name = std::string(name);
  }
}

struct Known {
  std::string key;
  PersonSummary person;
  std::string folded_address;
  std::string folded_name;
};

struct Counted {
  StoreVersion version;
  std::vector<Known> people;
};

// Own addresses are left to the caller: the accounts may change while the
// rows do not.
std::vector<Known> count_people(const std::vector<RecentAddressRow>& rows) {
  PeopleByKey people;
  std::string key;
  for (const RecentAddressRow& row : rows) {
    if (auto from = person_from_json(row.from_json)) count_person(people, key, *from, row.date);
    for (const std::string* column : {&row.to_json, &row.cc_json}) {
      auto list = people_from_json(*column);
      if (!list) continue;
      for (const Person& person : *list) count_person(people, key, person, row.date);
    }
  }
  std::vector<Known> out;
  out.reserve(people.size());
  for (auto& [k, person] : people) {
    std::string folded_address = fold_for_search(person.address);
    std::string folded_name = fold_for_search(person.name);
    out.push_back({k, std::move(person), std::move(folded_address), std::move(folded_name)});
  }
  return out;
}

}  // namespace

struct PeopleCache {
  // The lock covers only the pointer. A call that has copied it can go on reading its count after
  // another call has put a newer one here.
  Guarded<std::shared_ptr<const Counted>> last;
};

std::shared_ptr<PeopleCache> make_people_cache() { return std::make_shared<PeopleCache>(); }

std::string fold_for_search(std::string_view text) {
  std::string lower = lower_case(text);
  if (is_ascii(lower)) return lower;  // the table changes no ASCII letter
  std::string out;
  out.reserve(lower.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(lower.data());
  const auto length = static_cast<std::int32_t>(lower.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    const std::string_view replaced = c >= 0 ? folded_letter(static_cast<char32_t>(c)) : std::string_view{};
    if (!replaced.empty())
      out += replaced;
    else
      out.append(lower, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
  }
  return out;
}

bool person_matches(std::string_view folded_query, const PersonSummary& person) {
  if (folded_query.empty()) return true;
  return folded_matches(folded_query, fold_for_search(person.address), fold_for_search(person.name));
}

Result<std::vector<PersonSummary>> people_suggestions(Service& service, std::string_view prefix,
                                                      std::uint32_t limit) {
  // The guard is a temporary that ends with this statement, so the cache lock is free again before
  // the store lock is taken.
  std::shared_ptr<const Counted> counted = *service.people_cache->last.lock();
  Result<std::vector<StoredAccount>> accounts;
  Result<StoreVersion> version;
  Result<std::vector<RecentAddressRow>> rows;
  {
    auto db = service.store->lock();
    accounts = store_accounts(*db);
    if (accounts) version = store_version(*db);
    // Rows are read under the same lock hold as the version, so no writer using that lock can come
    // between them and the count is filed under the version it belongs to.
    if (version && (!counted || counted->version != *version))
      rows = store_recent_addresses(*db, suggestion_messages);
  }
  if (!accounts) return fail(local_copy_error(accounts.error()));
  if (!version) return fail(local_copy_error(version.error()));
  // The same test as under the lock, on unchanged values, so it holds exactly when rows were read.
  if (!counted || counted->version != *version) {
    if (!rows) return fail(local_copy_error(rows.error()));
    counted = std::make_shared<const Counted>(Counted{.version = *version, .people = count_people(*rows)});
    *service.people_cache->last.lock() = counted;
  }

  std::unordered_set<std::string> own;
  // Trimmed and lower-cased like count_person's keys, or the lookup by known.key would miss.
  for (const StoredAccount& account : *accounts) own.insert(lower_case(trim_white_space(account.config.email)));

  // Input of only white space becomes an empty query, which matches everyone and selects the order
  // by count.
  const std::string query = fold_for_search(trim_white_space(prefix));
  std::vector<PersonSummary> found;
  for (const Known& known : counted->people) {
    if (!own.contains(known.key) && folded_matches(query, known.folded_address, known.folded_name))
      found.push_back(known.person);
  }
  if (query.empty()) {
    std::stable_sort(found.begin(), found.end(), [](const PersonSummary& a, const PersonSummary& b) {
      return a.count != b.count ? a.count > b.count : a.last > b.last;
    });
  } else {
    std::stable_sort(found.begin(), found.end(), [](const PersonSummary& a, const PersonSummary& b) {
      return a.last != b.last ? a.last > b.last : a.count > b.count;
    });
  }
  // A limit of 0 gives at most one person, and the minimum keeps resize from padding a short list
  // with blank entries.
  found.resize(std::min<std::size_t>(found.size(), std::max<std::uint32_t>(limit, 1)));
  return found;
}

}  // namespace pelgo

// service/people.h: address suggestions from the senders and recipients of
// the stored mail.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/service.h"
#include "util/result.h"

namespace pelgo {

struct PersonSummary {
  std::string name;     // from the newest message that names the address; may be empty
  std::string address;  // as written (trimmed) in the newest message that carries it
  std::uint32_t count = 0;
  std::int64_t last = 0;  // ms; date of the newest such message, never below 0
  bool operator==(const PersonSummary&) const = default;
};

// How many messages, newest first, the suggestions learn from.
constexpr std::uint32_t suggestion_messages = 20000;

// The people of the newest stored messages that match what was typed,
// without the user's own addresses: most frequent first for an empty query,
// most recent first otherwise; at most max(limit, 1). Holds the store lock
// only for its two reads.
Result<std::vector<PersonSummary>> people_suggestions(Service& service, std::string_view prefix,
                                                      std::uint32_t limit);

// Full Unicode lower-casing (the same in every locale), then the accents of
// Latin letters dropped and "ß", "æ", "œ" spelled out.
std::string fold_for_search(std::string_view text);

// Whether the folded query begins the folded address, the folded name or
// one of the name's words (cut at commas and white space).
bool person_matches(std::string_view folded_query, const PersonSummary& person);

// The people last counted for the suggestions, with the store's version
// they were read at: typing a name asks again at every key, and the rows
// are read again only once the store has changed. One per Service; its
// lock is taken alone, never with another of the service's.
struct PeopleCache;
std::shared_ptr<PeopleCache> make_people_cache();

}  // namespace pelgo

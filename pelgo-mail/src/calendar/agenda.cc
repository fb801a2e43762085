// The agenda: which copy of each meeting counts, and its occurrences.
#include <algorithm>
#include <map>
#include <unordered_map>

#include "calendar/calendar.h"

namespace pelgo {

namespace {

// `invite` points into the list given to occurrences_in_range and owns nothing, so an Entry must
// not outlive that call.
struct Entry {
  CalendarEvent event;
  const StoredInvite* invite;
};

// The newer copy wins: higher SEQUENCE, then the newer message, then the
// later one in the list.
bool replaces(const Entry& incoming, const Entry& held) {
  // SEQUENCE outranks the date: a copy with sequence 2 beats one with sequence 1 even when its
  // message is older.
  if (incoming.event.sequence != held.event.sequence) return incoming.event.sequence > held.event.sequence;
  return incoming.invite->date >= held.invite->date;
}

// A table that remembers the order keys were first met, so that equal
// starts and titles come out the same way on every call.
template <class Key, class Map>
void put(Map& index, std::vector<Entry>& entries, Key key, Entry entry) {
  // entries.size() is the position the new entry is about to take, so the push_back must follow
  // before anything else is added.
  const auto [it, fresh] = index.try_emplace(std::move(key), entries.size());
  if (fresh) {
    entries.push_back(std::move(entry));
  } else if (replaces(entry, entries[it->second])) {
    // Overwriting in place keeps the first-met position and leaves the stored indexes valid.
    entries[it->second] = std::move(entry);
  }
}

}  // namespace

Occurrence make_occurrence(const CalendarEvent& event, const std::string& account, const std::string& message,
                           std::int64_t start) {
  std::int64_t length = 0;
  // The event's length is carried over to the new start: an event from 1000 to 4600 repeated at
  // 87400 ends at 91000. Overflow in either step gives INT64_MAX instead of wrapping.
  if (__builtin_sub_overflow(event.end, event.start, &length)) length = INT64_MAX;
  std::int64_t end = 0;
  if (__builtin_add_overflow(start, length, &end)) end = INT64_MAX;
  return Occurrence{event.uid, event.title, event.location, event.organizer_name, start, end, event.all_day,
                    account, message};
}

std::vector<Occurrence> occurrences_in_range(const std::vector<StoredInvite>& invites, std::int64_t from,
                                             std::int64_t to) {
  std::unordered_map<std::string, std::size_t> master_index;
  std::map<std::pair<std::string, std::int64_t>, std::size_t> override_index;
  std::vector<Entry> masters, overrides;
  for (const StoredInvite& invite : invites) {
    Invitation inv = parse_invitation(invite.body);
    const std::string& m = inv.method;
    // Other methods, such as an attendee's REPLY, must not replace the organizer's copy. An empty
    // method is accepted.
    if (!m.empty() && m != "REQUEST" && m != "PUBLISH" && m != "CANCEL") continue;
    for (CalendarEvent& e : inv.events) {
      if (e.recurrence_id) {
        // The key is copied out in its own statement, since moving `e` into the Entry takes its
        // uid along.
        auto key = std::make_pair(e.uid, *e.recurrence_id);
        put(override_index, overrides, std::move(key), Entry{std::move(e), &invite});
      } else {
        std::string key = e.uid;
        put(master_index, masters, std::move(key), Entry{std::move(e), &invite});
      }
    }
  }

  std::unordered_map<std::string, std::vector<std::int64_t>> overridden;
  // Cancelled overrides are listed too: the series leaves out that start and the loop over
  // overrides adds nothing in its place.
  for (const Entry& o : overrides) overridden[o.event.uid].push_back(*o.event.recurrence_id);

  std::vector<Occurrence> out;
  static const std::vector<std::int64_t> none;
  for (const Entry& m : masters) {
    if (m.event.cancelled) continue;
    const auto it = overridden.find(m.event.uid);
    for (std::int64_t s : expand_recurrence(m.event, from, to, it == overridden.end() ? none : it->second))
      out.push_back(make_occurrence(m.event, m.invite->account, m.invite->id, s));
  }
  for (const Entry& o : overrides) {
    if (o.event.cancelled) continue;
    // A cancelled series takes its changed occurrences with it.
    const auto it = master_index.find(o.event.uid);
    if (it != master_index.end() && masters[it->second].event.cancelled) continue;
    // The series' exclusion list is not passed here, because it holds this override's own
    // recurrence id.
    for (std::int64_t s : expand_recurrence(o.event, from, to, none))
      out.push_back(make_occurrence(o.event, o.invite->account, o.invite->id, s));
  }
  // Being stable, the sort leaves equal starts and titles in first-met order, series before
  // overrides.
  std::stable_sort(out.begin(), out.end(), [](const Occurrence& a, const Occurrence& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.title < b.title;
  });
  return out;
}

}  // namespace pelgo

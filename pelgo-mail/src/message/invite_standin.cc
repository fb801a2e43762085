/*
 * Words a recurrence rule in English from its frequency and interval, naming weekdays only for a
 * weekly rule with an interval of 1.
 */
#include "message/invite_standin.h"

#include <string_view>

namespace pelgo::invite_standin {

std::string describe_recurrence(const RecurrenceRule& rule) {
  static constexpr std::string_view names[] = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                               "Friday", "Saturday", "Sunday"};
  // Any frequency not matched below is worded as yearly.
  std::string one = "year", many = "years";
  if (rule.freq == "MONTHLY") one = "month", many = "months";
  if (rule.freq == "WEEKLY") one = "week", many = "weeks";
  if (rule.freq == "DAILY") one = "day", many = "days";
  if (rule.freq == "WEEKLY" && !rule.by_day.empty() && rule.interval == 1) {
    std::string list;
    // Stops before the last day, which is joined with "and": three days give "every Monday,
    // Wednesday and Friday".
    for (std::size_t i = 0; i + 1 < rule.by_day.size(); ++i) {
      if (i > 0) list += ", ";
      list += names[static_cast<unsigned>(rule.by_day[i].weekday) % 7];
    }
    const std::string_view last = names[static_cast<unsigned>(rule.by_day.back().weekday) % 7];
    if (rule.by_day.size() == 1) return "every " + std::string(last);
    return "every " + list + " and " + std::string(last);
  }
  if (rule.interval == 1) return "every " + one;
  // Weekdays are left out here: a weekly rule with interval 2 on Monday gives "every 2 weeks".
  return "every " + std::to_string(rule.interval) + " " + many;
}

}  // namespace pelgo::invite_standin

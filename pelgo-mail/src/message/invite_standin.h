// message/invite_standin.h: the wording of a recurrence rule ("every
// Monday and Friday"), kept here until the calendar subsystem offers it.
#pragma once

#include <string>

#include "calendar/calendar.h"

namespace pelgo::invite_standin {

std::string describe_recurrence(const RecurrenceRule& rule);

}  // namespace pelgo::invite_standin

// service/invite_answers.h: answering a calendar invitation that came by
// mail: the iCalendar reply goes to the organizer through the account's
// SMTP server, on the calling pool thread.
#pragma once

#include <string>
#include <string_view>

#include "service/service.h"
#include "util/result.h"

namespace pelgo {

inline constexpr std::string_view no_invitation_sentence = "This message has no invitation to answer.";
inline constexpr std::string_view answer_in_thunderbird_sentence = "Answer this invitation in Thunderbird.";

// `answer` is "accept", "tentative" or "decline"; answers "accepted",
// "tentative" or "declined" once the reply has been accepted for delivery,
// whatever becomes of its sent copy and the answered mark.
Result<std::string> respond_to_invite(Service& service, const std::string& id, const std::string& answer);

}  // namespace pelgo

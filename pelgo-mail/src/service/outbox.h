// service/outbox.h: the copies of sent mail that wait to be put into the
// account's Sent folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelgo {

// What the window shows for a copy that could not be put into `path`
// after `tries` tries; a parked copy waits for the next start.
std::string sent_copy_failure_text(std::string_view path, std::string_view failure, std::int64_t tries,
                                   bool parked);

}  // namespace pelgo

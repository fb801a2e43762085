// util/log.h: the program's own notices on standard error.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace pelgo {

// Writes "pelgo-mail: " and the text as one line; safe from any thread.
void notice(std::string_view text);

// The same, only while PELGO_MAIL_DEBUG is set (read at each call).
void debug_notice(std::string_view text);

// How long a wait may last before it names itself (3 s); tests shorten it.
// From any thread.
std::chrono::milliseconds stall_notice_after();
void set_stall_notice_after(std::chrono::milliseconds limit);

// The debug notice of a wait that passed that limit and goes on:
// "{who}: still waiting for {what} after {n} ms".
void notice_stall(std::string_view who, std::string_view what, std::chrono::milliseconds waited);

// The calling thread's system name, for `who`.
std::string current_thread_name();

}  // namespace pelgo

// What a window manager sees of a program's windows, on $DISPLAY.
#pragma once

#include <sys/types.h>

#include <string>

namespace pelgo::testing {

// The shown top-level window whose _NET_WM_PID is `pid`, or 0.
unsigned long window_of_process(pid_t pid);
std::string window_title(unsigned long window);
// Sends WM_DELETE_WINDOW, as a window manager's close button does.
void ask_window_to_close(unsigned long window);

}  // namespace pelgo::testing

/*
 * Finds a process's window, reads a window's title and asks a window to close, through Xlib. Each
 * call opens its own connection to $DISPLAY, and DisplayPtr closes it on every return path. When
 * no display can be opened, the calls answer 0 or an empty title, or do nothing.
 */
#include "support/x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>

namespace pelgo::testing {
namespace {

using DisplayPtr = std::unique_ptr<Display, decltype(&XCloseDisplay)>;

DisplayPtr open_display() { return DisplayPtr(XOpenDisplay(nullptr), &XCloseDisplay); }

}  // namespace

unsigned long window_of_process(pid_t pid) {
  auto x = open_display();
  if (!x) return 0;
  // With True the atom is looked up and not created; None means that no client has ever named it,
  // so no window can carry it.
  const Atom pid_atom = XInternAtom(x.get(), "_NET_WM_PID", True);
  if (pid_atom == None) return 0;
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(x.get(), DefaultRootWindow(x.get()), &root, &parent, &children, &count)) return 0;
  Window found = 0;
  // Only the root window's direct children are looked at. Xlib hands 32-bit properties over as
  // longs, hence the cast to unsigned long below.
  for (unsigned i = 0; i < count && !found; ++i) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    XWindowAttributes attributes;
    // GTK's hidden leader window carries the pid too; only the shown one counts.
    if (XGetWindowProperty(x.get(), children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                           &after, &data) == Success &&
        data && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid &&
        XGetWindowAttributes(x.get(), children[i], &attributes) && attributes.map_state == IsViewable)
      found = children[i];
    if (data) XFree(data);
  }
  if (children) XFree(children);
  return found;
}

std::string window_title(unsigned long window) {
  auto x = open_display();
  char* name = nullptr;
  if (!x || !XFetchName(x.get(), window, &name) || !name) return {};
  std::string out = name;
  XFree(name);
  return out;
}

// The atom in l[0] says which protocol is meant. With an empty event mask the server delivers the
// event to the client that created the window.
void ask_window_to_close(unsigned long window) {
  auto x = open_display();
  if (!x) return;
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = window;
  close.xclient.message_type = XInternAtom(x.get(), "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(x.get(), "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(x.get(), window, False, NoEventMask, &close);
  XFlush(x.get());
}

}  // namespace pelgo::testing

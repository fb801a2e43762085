// Kept apart from the rest of the shell: Xlib's headers define names
// (Status, None, Bool) that the program's own headers use.
#include "shell/frame_extents.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace pelgo {
namespace {

// How long the window manager may take to tell the frame it will add.
constexpr guint frame_wait_ms = 1000;

}  // namespace

#ifdef GDK_WINDOWING_X11
// Asks the window manager for the frame it will put around the window
// (_NET_REQUEST_FRAME_EXTENTS) and waits for its answer, so that the
// window's outer size is known before it is first shown.
void learn_frame_before_map(GtkWindow* window) {
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window));
  GdkDisplay* display = g ? gdk_window_get_display(g) : nullptr;
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  GdkScreen* screen = gdk_window_get_screen(g);
  if (!gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_REQUEST_FRAME_EXTENTS")))
    return;
  struct Wait {
    GdkAtom extents = gdk_atom_intern_static_string("_NET_FRAME_EXTENTS");
    bool told = false, late = false;
  } wait;
  const gulong on_property = g_signal_connect(
      window, "property-notify-event", G_CALLBACK(+[](GtkWidget*, GdkEventProperty* e, gpointer p) -> gboolean {
        auto* w = static_cast<Wait*>(p);
        if (e->atom == w->extents) w->told = true;
        return FALSE;
      }),
      &wait);
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  XEvent request{};
  request.xclient.type = ClientMessage;
  request.xclient.window = GDK_WINDOW_XID(g);
  request.xclient.message_type = gdk_x11_get_xatom_by_name_for_display(display, "_NET_REQUEST_FRAME_EXTENTS");
  request.xclient.format = 32;
  XSendEvent(x, GDK_WINDOW_XID(gdk_screen_get_root_window(screen)), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &request);
  XFlush(x);
  const guint timer = g_timeout_add(
      frame_wait_ms,
      [](gpointer p) -> gboolean {
        static_cast<Wait*>(p)->late = true;
        return G_SOURCE_REMOVE;
      },
      &wait);
  while (!wait.told && !wait.late) g_main_context_iteration(nullptr, TRUE);
  if (!wait.late) g_source_remove(timer);
  g_signal_handler_disconnect(window, on_property);
}
#else
void learn_frame_before_map(GtkWindow*) {}
#endif

}  // namespace pelgo

// shell/frame_extents.h: the frame the window manager will put around a
// window, learnt before the window is first shown.
#pragma once

#include <gtk/gtk.h>

namespace pelgo {

// Asks the window manager (X11 only) for the frame of a realised window
// that is not shown yet and waits a moment for its answer, after which
// GDK's frame extents of the window include it. Elsewhere, nothing.
void learn_frame_before_map(GtkWindow* window);

}  // namespace pelgo

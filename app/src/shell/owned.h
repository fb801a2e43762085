// shell/owned.h: one reference of a GLib object, or one thing GLib or
// WebKit made for us, held by its owner and let go with it. Private to the
// shell.
#pragma once

#include <glib-object.h>

#include <memory>

namespace pelgo {

template <class T, auto Free>
struct Release {
  void operator()(T* p) const { Free(p); }
};

// A GObject's reference by default; anything else names its own free.
template <class T, auto Free = g_object_unref>
using Owned = std::unique_ptr<T, Release<T, Free>>;

}  // namespace pelgo

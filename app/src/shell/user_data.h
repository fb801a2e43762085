// shell/user_data.h: a value lent to GLib as a callback's user data. It is
// made owned, handed over as a plain pointer, and owned again by whichever
// of the callback or the destroy notify GLib calls last. Private to the
// shell.
#pragma once

#include <glib.h>

#include <memory>
#include <utility>

namespace pelgo {

// The pointer to pass as user data; the callback must take it back once.
template <class T>
gpointer lend_user_data(T value) {
  return std::make_unique<T>(std::move(value)).release();
}

// The value lent by lend_user_data, owned again.
template <class T>
std::unique_ptr<T> take_user_data(gpointer data) {
  return std::unique_ptr<T>(static_cast<T*>(data));
}

// A GDestroyNotify for a value lent by lend_user_data.
template <class T>
void drop_user_data(gpointer data) {
  take_user_data<T>(data);
}

}  // namespace pelgo

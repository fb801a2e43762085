// smtp/mime.h: owning GMime handles and the one-time library start.
// Private to smtp/.
#pragma once

#include <gmime/gmime.h>

#include <memory>

namespace pelgo {

struct GObjectUnref {
  void operator()(void* object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace pelgo

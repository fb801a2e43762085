#include "util/allocator.h"

#include <malloc.h>

namespace pelgo {

void keep_freed_memory_for_reuse() {
  // Setting either turns off glibc's own adjustment of both, so both are set.
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
}

void give_freed_memory_back() { malloc_trim(0); }

}  // namespace pelgo

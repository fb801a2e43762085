// util/allocator.h: how the process's allocator keeps memory it is given
// back.
#pragma once

namespace pelgo {

// The window's larger answers (a list of 5,000 messages is 3.6 MB of text
// over as many rows) are made and freed on every call. By default glibc
// hands such blocks back to the system as soon as they are freed, and the
// next call then faults every page in again, which on some machines costs
// more than writing the answer. Keeps blocks under 16 MiB in the heap and
// up to 32 MiB of freed memory at the top of each arena for reuse instead
// (about 25 MiB more resident while idle). Call it once, first thing in
// main.
void keep_freed_memory_for_reuse();

// Hands what is kept for reuse back to the system, for a program that has
// been idle a while: its next burst of calls faults those pages in once.
void give_freed_memory_back();

}  // namespace pelgo

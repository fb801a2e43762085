// What a program and the processes it started (WebKit's, among them) use,
// read from /proc: for the window's benchmarks and memory checks.
#pragma once

#include <sys/types.h>

#include <vector>

namespace pelgo::testing {

// `root` and every live process below it, root first.
std::vector<pid_t> process_tree(pid_t root);
// Resident memory of the tree, in KiB.
long tree_resident_kib(pid_t root);
// Processor time the tree's threads have run so far, in ms, at the
// scheduler's nanosecond grain (a process that ended no longer counts).
double tree_cpu_ms(pid_t root);

}  // namespace pelgo::testing

/*
 * Formats the program's notices and writes them to standard error. Debug notices and stall notices
 * end up in the same writer, which holds a mutex so that lines from different threads do not mix.
 * The stall limit is an atomic count of milliseconds.
 */
#include "util/log.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace pelgo {

namespace {

std::atomic<std::chrono::milliseconds::rep> stall_limit{3000};

}  // namespace

void notice(std::string_view text) {
  static std::mutex mu;
  std::string line = "pelgo-mail: ";
  // A path or a server's words may hold line breaks or terminal controls;
  // a notice stays one plain line.
  for (const char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and blanked as controls
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    line += byte < 0x20 || byte == 0x7f ? ' ' : c;
  }
  line += '\n';
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void debug_notice(std::string_view text) {
  if (std::getenv("PELGO_MAIL_DEBUG") != nullptr) notice(text);
}

std::chrono::milliseconds stall_notice_after() { return std::chrono::milliseconds(stall_limit.load()); }

void set_stall_notice_after(std::chrono::milliseconds limit) { stall_limit.store(limit.count()); }

void notice_stall(std::string_view who, std::string_view what, std::chrono::milliseconds waited) {
  debug_notice(std::string(who) + ": still waiting for " + std::string(what) + " after " +
               std::to_string(waited.count()) + " ms");
}

std::string current_thread_name() {
  // Linux limits a thread name to sixteen bytes, terminator included.
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return "a thread";
  return name;
}

}  // namespace pelgo

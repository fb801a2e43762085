// gnome-keyring under a dbus-run-session of its own, with an unlocked login
// collection in a private home: one for the whole test binary, started on
// first use, which points this process's DBUS_SESSION_BUS_ADDRESS at it
// (children started afterwards inherit it).
#pragma once

#include <memory>

namespace pelgo::testing {

class KeyringDaemon {
 public:
  KeyringDaemon();  // throws std::runtime_error when the daemon does not start
  ~KeyringDaemon();
  KeyringDaemon(const KeyringDaemon&) = delete;
  KeyringDaemon& operator=(const KeyringDaemon&) = delete;

  // The login collection, as the Secret Service locks it.
  void lock();
  // Unlocked again with its password, without a prompt.
  void unlock();

 private:
  struct Running;
  std::unique_ptr<Running> running_;
};

KeyringDaemon& keyring_daemon();

}  // namespace pelgo::testing

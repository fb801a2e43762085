/*
 * Starts a private session bus with gnome-keyring on it, and locks and unlocks its login
 * collection over D-Bus. The constructor writes a start script and a bus configuration, runs both
 * under dbus-run-session, takes the bus address from a file the script leaves, and puts it in this
 * process's environment. Only then does it probe through libsecret until the default collection
 * answers. lock() and unlock() go through call(), which reports failures to the running test.
 */
#include "support/keyring_daemon.h"

#include <libsecret/secret.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

// GLib and libsecret keep their type system and bus connection for the
// life of the process; every binary that starts the daemon uses them.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer looks this function up by its C name; each line suppresses leaks whose stack
  // passes through a matching library.
  return "leak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\nleak:libsecret-1\n";
}

namespace pelgo::testing {

namespace {

constexpr const char* login_path = "/org/freedesktop/secrets/collection/login";
constexpr const char* login_password = "test-login-password";

// Sends one call to the secrets service and waits up to ten seconds. The caller owns the returned
// reply and must unref it; null means the failure is already recorded as a non-fatal test failure.
// A null reply type accepts any answer, while a given one turns a mismatch into an error.
GVariant* call(const char* iface, const char* method, GVariant* args, const GVariantType* reply) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  EXPECT_TRUE(bus) << (error ? error->message : "");
  if (!bus) return nullptr;
  GVariant* out = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", iface,
                                              method, args, reply, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  EXPECT_TRUE(out) << (error ? error->message : "");
  if (error) g_error_free(error);
  g_object_unref(bus);
  return out;
}

}  // namespace

struct KeyringDaemon::Running {
  // Declared before process, so it is destroyed after it: the daemon's home is still there while
  // process is torn down.
  TempDir dir;
  Process process;
};

KeyringDaemon::KeyringDaemon() : running_(std::make_unique<Running>()) {
  Running& r = *running_;
  std::filesystem::create_directories(r.dir / "run");
  std::filesystem::permissions(r.dir / "run", std::filesystem::perms::owner_all);
  const auto script = r.dir / "start.sh";
  // The address is written under another name and then moved, so once the file exists its content
  // is complete. printf adds no newline to the password, since the daemon would take one as part
  // of it.
  write_text(script,
             "echo \"$DBUS_SESSION_BUS_ADDRESS\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n"
             "printf '%s' \"$2\" | exec gnome-keyring-daemon --foreground --unlock --components=secrets\n");
  // A bus without service activation: otherwise the first probe below
  // could make the bus start a second, locked keyring of its own.
  const auto config = r.dir / "session.conf";
  write_text(config,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:tmpdir=" + r.dir.path().string() +
                 "</listen><auth>EXTERNAL</auth>"
                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  const auto address_file = r.dir / "address";
  // The script sees the address file as $1 and the password as $2. HOME and the XDG folders all
  // point into the temporary folder, which keeps the user's own keyrings out of the tests.
  r.process = Process({.argv = {"dbus-run-session", "--config-file=" + config.string(), "--", "sh",
                               script.string(), address_file.string(), login_password},
                      .env = {{"HOME", r.dir.path().string()},
                              {"XDG_RUNTIME_DIR", (r.dir / "run").string()},
                              {"XDG_DATA_HOME", (r.dir / "data").string()},
                              {"XDG_CONFIG_HOME", (r.dir / "config").string()}},
                      .log = r.dir / "daemon.log"});
  const bool started = testing::wait_until([&] { return std::filesystem::exists(address_file); },
                                           std::chrono::seconds(20));
  if (!started) throw std::runtime_error("dbus-run-session did not start: " + read_text(r.dir / "daemon.log"));
  std::string address = read_text(address_file);
  while (!address.empty() && address.back() == '\n') address.pop_back();
  // This must come before the first libsecret or GIO call: GLib shares one session bus connection
  // per process and reads the address when it connects.
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  // The login collection appears once the daemon has unlocked it.
  const bool ready = testing::wait_until(
      [&] {
        GError* error = nullptr;
        // Early probes are expected to fail while the daemon is still taking its name on the bus,
        // so errors are freed and the probe is repeated.
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
        if (error) g_error_free(error);
        if (!service) return false;
        error = nullptr;
        SecretCollection* c = secret_collection_for_alias_sync(service, "default", SECRET_COLLECTION_NONE,
                                                               nullptr, &error);
        if (error) g_error_free(error);
        g_object_unref(service);
        if (!c) return false;
        g_object_unref(c);
        return true;
      },
      std::chrono::seconds(20));
  if (!ready) throw std::runtime_error("gnome-keyring did not start: " + read_text(r.dir / "daemon.log"));
}

KeyringDaemon::~KeyringDaemon() = default;

void KeyringDaemon::lock() {
  // The format builds a tuple holding an array with one object path. The reply lists what was
  // locked and a prompt path; neither is read.
  GVariant* r = call("org.freedesktop.Secret.Service", "Lock", g_variant_new_parsed("([%o],)", login_path),
                     G_VARIANT_TYPE("(aoo)"));
  if (r) g_variant_unref(r);
}

// Unlocking through the Secret Service would need a prompt; the keyring's
// own interface takes the password over a plain session instead.
void KeyringDaemon::unlock() {
  GVariant* opened = call("org.freedesktop.Secret.Service", "OpenSession",
                          g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"));
  // On failure this returns from unlock() alone; the calling test goes on.
  ASSERT_TRUE(opened);
  GVariant* ignored = nullptr;
  const char* session = nullptr;
  // ignored is a new reference to release, but session points into opened, which therefore has to
  // outlive the building of the secret.
  g_variant_get(opened, "(v&o)", &ignored, &session);
  // A Secret Service secret: session, parameters, value and content type. The value's length
  // leaves out the terminating zero byte.
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, login_password, std::strlen(login_password), 1),
      "text/plain");
  GVariant* r = call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                     g_variant_new("(o@(oayays))", login_path, secret), nullptr);
  if (r) g_variant_unref(r);
  g_variant_unref(ignored);
  g_variant_unref(opened);
}

KeyringDaemon& keyring_daemon() {
  // If the constructor throws, the next call tries again; once built, the daemon lives until the
  // program exits.
  static KeyringDaemon daemon;
  return daemon;
}

}  // namespace pelgo::testing

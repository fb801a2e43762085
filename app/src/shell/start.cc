// The program's start as the desktop sees it: one running program per user
// and data folder, and a start that fails said in a dialog.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "shell/owned.h"
#include "shell/shell.h"
#include "util/app_folder.h"
#include "util/codec.h"

namespace pelgo {

struct InstanceClaim::State {
  Owned<GApplication> app;  // none once it left the bus
  int folder = -1;          // the locked folder, open while the lock is held
  bool handed_over = false;
  std::function<void()> raise;

  ~State() {
    app.reset();
    if (folder >= 0) ::close(folder);
  }
};

namespace {

constexpr auto lock_poll = std::chrono::milliseconds(50);

// The bus name for the folder. The usual folder keeps the identifier, as
// the desktop entry knows it; any other (another XDG_DATA_HOME) is a
// program of its own, named after its path's digest.
std::string bus_name(const std::filesystem::path& folder) {
  const std::string identifier(app_identifier);
  const char* home = g_get_home_dir();
  if (home && folder == std::filesystem::path(home) / ".local" / "share" / identifier) return identifier;
  static constexpr char digits[] = "0123456789abcdef";
  std::string name = identifier + ".folder_";
  for (unsigned char c : sha256(folder.string()).substr(0, 8)) {
    name += digits[c >> 4];
    name += digits[c & 15];
  }
  return name;
}

std::string running_already(const std::filesystem::path& folder) {
  return "Another PelgoMail is already running on the data folder " + folder.string() + ".";
}

}  // namespace

InstanceClaim::InstanceClaim() = default;
InstanceClaim::InstanceClaim(std::unique_ptr<State> state) : state_(std::move(state)) {}
InstanceClaim::~InstanceClaim() = default;
InstanceClaim::InstanceClaim(InstanceClaim&&) noexcept = default;
InstanceClaim& InstanceClaim::operator=(InstanceClaim&&) noexcept = default;

bool InstanceClaim::handed_over() const { return state_ && state_->handed_over; }

void InstanceClaim::on_raise(std::function<void()> raise) {
  if (state_) state_->raise = std::move(raise);
}

void InstanceClaim::leave_bus() {
  if (state_) state_->app.reset();
}

Result<InstanceClaim> claim_instance(const std::filesystem::path& data_folder, std::chrono::milliseconds lock_wait) {
  using State = InstanceClaim::State;
  auto state = std::make_unique<State>();
  const std::string name = bus_name(data_folder);
  state->app.reset(g_application_new(name.c_str(), G_APPLICATION_DEFAULT_FLAGS));
  // A later start's activation, delivered by the main loop.
  g_signal_connect(state->app.get(), "activate", G_CALLBACK(+[](GApplication*, gpointer p) {
                     auto* s = static_cast<State*>(p);
                     if (s->raise) s->raise();
                   }),
                   state.get());
  // Without a bus, registering succeeds as a program of its own.
  if (g_application_register(state->app.get(), nullptr, nullptr) && g_application_get_is_remote(state->app.get())) {
    g_application_activate(state->app.get());
    // The activation is sent in the background: it leaves before we end.
    if (GDBusConnection* bus = g_application_get_dbus_connection(state->app.get()))
      (void)g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    state->handed_over = true;
    return InstanceClaim(std::move(state));
  }
  const bool named = g_application_get_dbus_connection(state->app.get()) != nullptr;

  // The lock is the folder's own, so that it needs nothing written: a
  // read-only folder is still claimed, and reported by the store.
  (void)create_private_folder(data_folder);
  state->folder = ::open(data_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (state->folder < 0) return InstanceClaim(std::move(state));
  const auto end = std::chrono::steady_clock::now() + lock_wait;
  while (::flock(state->folder, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || !named || std::chrono::steady_clock::now() >= end)
      return fail(running_already(data_folder));
    std::this_thread::sleep_for(lock_poll);
  }
  return InstanceClaim(std::move(state));
}

void show_start_failure(const std::string& title, const std::string& sentence,
                        const std::optional<std::filesystem::path>& data_folder) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             sentence.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  if (data_folder)
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "Data folder: %s", data_folder->c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Let the display see the dialog go before the process does.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace pelgo

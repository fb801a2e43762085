// context/context.h: the application context, the one fixed record the
// window is built from: identity, the window, the page's policy, the shell's
// permissions, the updater's settings, the page scripts and the embedded web
// files. Built once at start, read-only afterwards and shared by every
// thread without a lock. No GTK here: the shell only consumes it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/embedded.h"
#include "util/result.h"

namespace pelgo {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // after "-", or empty
  std::string build;  // after "+", or empty
};

// "1.2.3", with an optional "-pre" and "+build"; leading zeros refused.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
};

// The window the shell creates at start. Sizes are logical pixels.
struct WindowConfig {
  std::string label;
  std::string url;  // a key of the embedded files, without the leading "/"
  std::string title;
  double width = 0, height = 0;
  double min_width = 0, min_height = 0;
  std::optional<double> max_width, max_height, x, y;
  bool create = true;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true;
  bool visible = true, focus = true, focusable = true, shadow = true;
  bool drag_drop_enabled = true;
  bool allow_link_preview = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool skip_taskbar = false, content_protected = false;
  bool incognito = false, zoom_hotkeys_enabled = false, browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool javascript_disabled = false;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;        // empty in a build without a signing key: then there is no updater
  std::string install_mode;  // kept as data; nothing on this system installs that way
};

// One allowed shell command: the "plugin:group|command" key, for windows
// whose label is `window` and pages of the program's own origin only.
struct Permission {
  std::string_view command;
  std::string_view window;
};

// The window's icon: the program's icon drawn as PNG files of several
// sizes (key: the side in pixels), smallest first, so that each place the
// desktop shows it picks a size of its own rather than scaling one up.
using WindowIcons = std::span<const std::pair<std::string_view, std::string_view>>;

struct ApplicationContext {
  std::string product_name;
  SemanticVersion version;
  std::string version_text;
  std::string identifier;
  PackageInfo package;
  WindowConfig window;
  std::vector<std::string> policy_directives;
  std::string policy;  // the directives joined by "; "
  UpdaterSettings updater;
  std::span<const Permission> permissions;
  std::string local_origin;  // the origin of the program's own pages
  WindowIcons icons;
  // Run in every page before its own scripts, in this order.
  std::vector<std::string_view> page_scripts;
  EmbeddedFiles files;
};

// The URI scheme and host of the program's own pages.
constexpr std::string_view app_scheme = "pelgo";
constexpr std::string_view app_host = "localhost";

// Fills every value. Fails only when this build's version text does not
// parse, which stops the program at start.
Result<ApplicationContext> generate_context(EmbeddedFiles files);

// Runs `make` (generate_context unless a test gives another) on a thread of
// its own with an 8 MiB stack, waits for it and hands the context back. A
// thread that cannot start, or a failure or exception inside it, is the
// error sentence. Blocks the caller until the thread ends.
using ContextMaker = std::function<Result<ApplicationContext>(EmbeddedFiles)>;
Result<ApplicationContext> build_context_on_thread(EmbeddedFiles files, ContextMaker make = generate_context);
constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;

struct ServedFile {
  std::string key;          // the file actually served, after the fallbacks
  std::string bytes;
  std::string_view content_type;
  std::optional<std::string> policy;  // the Content-Security-Policy header, for pages only
};

// The answer to a request for `path` (the request's path, percent escapes
// and all): the named file, or the page when nothing else matches. None only
// when the table has no page at all. Decompresses on every call; thread-safe.
Result<ServedFile> serve_file(const ApplicationContext& context, std::string_view path);

// Whether the page may call `command`. Names with the "plugin:" prefix are
// the shell's own and must be in the permission table for this window label
// and the program's own origin; others go to the program's handler
// unchecked. The error is command_not_allowed(command).
Status check_permission(const ApplicationContext& context, std::string_view command,
                        std::string_view window_label, std::string_view origin);

// "Command {command} not allowed by ACL": the one place its words are
// made; the page is given them through its shell object.
std::string command_not_allowed(std::string_view command);

}  // namespace pelgo

/*
 * Builds the program's one context record and answers questions from it. generate_context parses
 * the version text and fills the record; build_context_on_thread runs it, or another maker, on a
 * thread with an 8 MiB stack and hands back its result or error. Later calls take the context as
 * const: serve_file turns a request path into a table key, decompresses the file it finds and adds
 * a policy header for HTML, while check_permission looks a shell command up in the static table.
 */
#include "context/context.h"

#include <brotli/decode.h>
#include <pthread.h>

#include <charconv>
#include <cstring>
#include <exception>

#include "page_script_files.h"
#include "window_icon_files.h"
#include "util/app_folder.h"

#ifndef PELGO_VERSION
#error "PELGO_VERSION comes from the project's version"
#endif
#ifndef PELGO_UPDATER_PUBKEY
#define PELGO_UPDATER_PUBKEY ""
#endif

namespace pelgo {
namespace {

// A command that starts with these exact bytes must be in the table; another name passes
// unchecked. PELGO_MAIN spells the prefix out again as a literal, so the two must stay equal.
constexpr std::string_view plugin_prefix = "plugin:";
constexpr std::string_view update_endpoint =
    "https://pelgoworks.com/updates/mail/{{target}}/{{arch}}/{{current_version}}";

// Adjacent string literals join at compile time, so PELGO_MAIN("app", "version") becomes
// "plugin:app|version" for the window "main".
#define PELGO_MAIN(group, command) Permission{"plugin:" group "|" command, "main"}
// The context holds only a span over this array, which works because the array lives as long as
// the program. The Permissions test expects 108 entries, so adding or removing one means changing
// that number too.
constexpr Permission permission_table[] = {
    PELGO_MAIN("app", "version"), PELGO_MAIN("app", "name"), PELGO_MAIN("app", "shell_version"),
    PELGO_MAIN("app", "identifier"), PELGO_MAIN("app", "bundle_type"), PELGO_MAIN("app", "register_listener"),
    PELGO_MAIN("app", "remove_listener"), PELGO_MAIN("app", "supports_multiple_windows"),
    PELGO_MAIN("event", "listen"), PELGO_MAIN("event", "unlisten"), PELGO_MAIN("event", "emit"),
    PELGO_MAIN("event", "emit_to"),
    PELGO_MAIN("image", "new"), PELGO_MAIN("image", "from_bytes"), PELGO_MAIN("image", "from_path"),
    PELGO_MAIN("image", "rgba"), PELGO_MAIN("image", "size"),
    PELGO_MAIN("menu", "new"), PELGO_MAIN("menu", "append"), PELGO_MAIN("menu", "prepend"),
    PELGO_MAIN("menu", "insert"), PELGO_MAIN("menu", "remove"), PELGO_MAIN("menu", "remove_at"),
    PELGO_MAIN("menu", "items"), PELGO_MAIN("menu", "get"), PELGO_MAIN("menu", "popup"),
    PELGO_MAIN("menu", "create_default"), PELGO_MAIN("menu", "set_as_app_menu"),
    PELGO_MAIN("menu", "set_as_window_menu"), PELGO_MAIN("menu", "text"), PELGO_MAIN("menu", "set_text"),
    PELGO_MAIN("menu", "is_enabled"), PELGO_MAIN("menu", "set_enabled"), PELGO_MAIN("menu", "set_accelerator"),
    PELGO_MAIN("menu", "set_as_windows_menu_for_nsapp"), PELGO_MAIN("menu", "set_as_help_menu_for_nsapp"),
    PELGO_MAIN("menu", "is_checked"), PELGO_MAIN("menu", "set_checked"), PELGO_MAIN("menu", "set_icon"),
    PELGO_MAIN("path", "resolve_directory"), PELGO_MAIN("path", "resolve"), PELGO_MAIN("path", "normalize"),
    PELGO_MAIN("path", "join"), PELGO_MAIN("path", "dirname"), PELGO_MAIN("path", "extname"),
    PELGO_MAIN("path", "basename"), PELGO_MAIN("path", "is_absolute"),
    PELGO_MAIN("resources", "close"),
    PELGO_MAIN("tray", "new"), PELGO_MAIN("tray", "get_by_id"), PELGO_MAIN("tray", "remove_by_id"),
    PELGO_MAIN("tray", "set_icon"), PELGO_MAIN("tray", "set_menu"), PELGO_MAIN("tray", "set_tooltip"),
    PELGO_MAIN("tray", "set_title"), PELGO_MAIN("tray", "set_visible"), PELGO_MAIN("tray", "set_temp_dir_path"),
    PELGO_MAIN("tray", "set_icon_as_template"), PELGO_MAIN("tray", "set_icon_with_as_template"),
    PELGO_MAIN("tray", "set_show_menu_on_left_click"),
    PELGO_MAIN("webview", "get_all_webviews"), PELGO_MAIN("webview", "webview_position"),
    PELGO_MAIN("webview", "webview_size"), PELGO_MAIN("webview", "internal_toggle_devtools"),
    PELGO_MAIN("window", "get_all_windows"), PELGO_MAIN("window", "scale_factor"),
    PELGO_MAIN("window", "inner_position"), PELGO_MAIN("window", "outer_position"),
    PELGO_MAIN("window", "inner_size"), PELGO_MAIN("window", "outer_size"), PELGO_MAIN("window", "is_fullscreen"),
    PELGO_MAIN("window", "is_minimized"), PELGO_MAIN("window", "is_maximized"), PELGO_MAIN("window", "is_focused"),
    PELGO_MAIN("window", "is_decorated"), PELGO_MAIN("window", "is_resizable"),
    PELGO_MAIN("window", "is_maximizable"), PELGO_MAIN("window", "is_minimizable"),
    PELGO_MAIN("window", "is_closable"), PELGO_MAIN("window", "is_visible"), PELGO_MAIN("window", "is_enabled"),
    PELGO_MAIN("window", "title"), PELGO_MAIN("window", "current_monitor"),
    PELGO_MAIN("window", "primary_monitor"), PELGO_MAIN("window", "monitor_from_point"),
    PELGO_MAIN("window", "available_monitors"), PELGO_MAIN("window", "cursor_position"),
    PELGO_MAIN("window", "theme"), PELGO_MAIN("window", "is_always_on_top"),
    PELGO_MAIN("window", "activity_name"), PELGO_MAIN("window", "scene_identifier"),
    PELGO_MAIN("window", "internal_toggle_maximize"),
    PELGO_MAIN("window", "close"), PELGO_MAIN("window", "minimize"), PELGO_MAIN("window", "toggle_maximize"),
    PELGO_MAIN("window", "start_dragging"), PELGO_MAIN("window", "start_resize_dragging"),
    PELGO_MAIN("window", "set_background_color"), PELGO_MAIN("window", "set_title"),
    PELGO_MAIN("dialog", "message"), PELGO_MAIN("dialog", "open"), PELGO_MAIN("dialog", "save"),
    PELGO_MAIN("process", "exit"), PELGO_MAIN("process", "restart"),
    PELGO_MAIN("updater", "check"), PELGO_MAIN("updater", "download"), PELGO_MAIN("updater", "install"),
    PELGO_MAIN("updater", "download_and_install"),
};
#undef PELGO_MAIN

// Reads one of the three version numbers: "0" passes, but "01" and an empty text do not.
std::optional<std::uint64_t> number_part(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports a value too large for 64 bits as an error and stops at the first character
  // that is no digit. "3x" gives 3 with `end` before the "x", which the second test refuses.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Checks the dot-separated parts after "-" or "+"; an empty part, as in "rc.", is refused.
// `numeric_rule` is on for the pre-release text only, so "01" fails there but is accepted as a
// build text.
bool identifiers_ok(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (part.empty()) return false;
    bool digits = true;
    for (char c : part) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
      digits = digits && std::isdigit(static_cast<unsigned char>(c));
    }
    if (numeric_rule && digits && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Decodes in a single pass, so "%252D" becomes "%2D" and no further. A broken or cut-off escape is
// copied as it stands; there is no failure result.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text: in "/%4" the "%" is at 1, and 1 + 2 is not below the
    // size 3, so it stays. "%2D" gives 2 * 16 + 13 = 45, a hyphen.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  // The build text has to be cut off first because it may hold hyphens: in "1.2.3+a-b" an earlier
  // search for "-" would cut inside it.
  if (const auto plus = core.find('+'); plus != core.npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!identifiers_ok(v.build, false)) return std::nullopt;
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != core.npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!identifiers_ok(v.pre, true)) return std::nullopt;
    core = core.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = core.find('.');
    if ((i < 2) == (dot == core.npos)) return std::nullopt;
    const auto n = number_part(core.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    core = dot == core.npos ? std::string_view{} : core.substr(dot + 1);
  }
  return v;
}

// The buffer gets exactly the length the table records, since the one-shot decoder cannot grow its
// output. A stream that holds more bytes fails in the decoder.
Result<std::string> embedded_file_bytes(const EmbeddedFile& file) {
  std::string out(file.length, '\0');
  std::size_t size = out.size();
  const auto status = BrotliDecoderDecompress(file.brotli.size(), reinterpret_cast<const uint8_t*>(file.brotli.data()),
                                              &size, reinterpret_cast<uint8_t*>(out.data()));
  // The decoder has set `size` to the bytes it wrote, so the second test catches a valid stream
  // shorter than recorded.
  if (status != BROTLI_DECODER_RESULT_SUCCESS || size != file.length)
    return fail("The embedded file " + std::string(file.key) + " could not be decompressed.");
  return out;
}

Result<ApplicationContext> generate_context(EmbeddedFiles files) {
  const std::string_view version_text = PELGO_VERSION;
  const auto version = parse_semantic_version(version_text);
  if (!version) return fail("The version \"" + std::string(version_text) + "\" is not a semantic version.");
  ApplicationContext c;
  c.product_name = "PelgoMail";
  c.version = *version;
  c.version_text = std::string(version_text);
  c.identifier = std::string(app_identifier);
  c.package = {.name = c.product_name, .version = c.version_text};
  c.window = WindowConfig{.label = "main", .url = "index.html", .title = "Mail", .width = 1440, .height = 940,
                          .min_width = 900, .min_height = 600};
  c.policy_directives = {
      "default-src 'self'",
      "script-src 'self'",
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' data: blob: https: http:",
      "font-src 'self' data:",
      "frame-src 'self' about: data:",
      "connect-src 'self' ipc:",
  };
  // The first directive gets no "; " before it, as the joined text is still empty then. Script
  // hashes are not part of this text; page_policy adds them for each page.
  for (const auto& d : c.policy_directives) c.policy += (c.policy.empty() ? "" : "; ") + d;
  c.updater = {.endpoints = {std::string(update_endpoint)}, .pubkey = PELGO_UPDATER_PUBKEY, .install_mode = "passive"};
  c.permissions = permission_table;
  c.local_origin = std::string(app_scheme) + "://" + std::string(app_host);
  c.icons = window_icon_files();
  // Only views are stored, so the scripts' bytes must outlive the context.
  for (const auto& [name, bytes] : page_script_files()) c.page_scripts.push_back(bytes);
  c.files = files;
  return c;
}

Result<ApplicationContext> build_context_on_thread(EmbeddedFiles files, ContextMaker make) {
  // What the thread reads and writes. It lives in the caller's stack frame, so the caller must
  // join the thread before it returns.
  struct Job {
    EmbeddedFiles files;
    ContextMaker make;
    std::optional<Result<ApplicationContext>> result;
  } job{files, std::move(make), std::nullopt};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, context_thread_stack);
  pthread_t thread;
  const int err = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        pthread_setname_np(pthread_self(), "app-context");
        // An exception that left the thread's function would end the whole program, so it becomes
        // an error sentence here.
        try {
          j->result = j->make(j->files);
        } catch (const std::exception& e) {
          j->result = fail(std::string("the context thread failed: ") + e.what());
        } catch (...) {
          j->result = fail("the context thread failed");
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number instead of setting errno. On failure there is no
  // thread to join, so this return must come before the join.
  if (err != 0) return fail("unable to create thread with 8MiB stack: " + std::string(std::strerror(err)));
  pthread_join(thread, nullptr);
  if (!job.result) return fail("the context thread failed");
  return std::move(*job.result);
}

namespace {

// The content type of a file by its name.
std::string_view content_type_of(std::string_view key) {
  struct Type {
    std::string_view ending, type;
  };
  static constexpr Type types[] = {
      {".html", "text/html"},         {".js", "text/javascript"}, {".css", "text/css"},
      {".woff2", "font/woff2"},       {".woff", "font/woff"},     {".json", "application/json"},
      {".svg", "image/svg+xml"},      {".png", "image/png"},      {".ico", "image/x-icon"},
      {".txt", "text/plain"},         {".map", "application/json"},
  };
  // Only the last part of the path counts, and it must be longer than the ending: a file named
  // just ".js" gets the default type. No ending in the list is the tail of another, so their order
  // does not matter.
  const auto slash = key.rfind('/');
  const std::string_view name = slash == key.npos ? key : key.substr(slash + 1);
  for (const auto& t : types)
    if (name.size() > t.ending.size() && name.ends_with(t.ending)) return t.type;
  return "application/octet-stream";
}

// The policy header sent with the page `key`.
std::string page_policy(const ApplicationContext& context, std::string_view key) {
  std::string out;
  for (const auto& directive : context.policy_directives) {
    std::string d = directive;
    if (d.starts_with("script-src")) {
      if (d.find(" 'self'") == std::string::npos) d += " 'self'";
      // The hashes shared by all pages come first, then those recorded for this page, if it has an
      // entry. Each is added as it stands, so it must carry its own quotes.
      for (auto h : context.files.script_hashes) d += " " + std::string(h);
      if (const PageHashes* page = context.files.pages.find(key))
        for (auto h : page->hashes) d += " " + std::string(h);
    }
    out += (out.empty() ? "" : "; ") + d;
  }
  return out;
}

}  // namespace

Result<ServedFile> serve_file(const ApplicationContext& context, std::string_view request) {
  std::string_view path = request;
  if (path.ends_with("/")) path.remove_suffix(1);
  std::string name = percent_decode(path);
  // The first character is dropped without a look, so a request other than "" must start with "/".
  name = name.empty() ? "index.html" : name.substr(1);
  const EmbeddedFile* hit = nullptr;
  // The first hit wins. "/shell" is looked up as "/shell", "/shell.html", "/shell/index.html" and
  // last "/index.html", so an unknown path is answered with the start page, not with an error.
  for (const std::string& key : {"/" + name, "/" + name + ".html", "/" + name + "/index.html",
                                 std::string("/index.html")}) {
    if ((hit = context.files.files.find(key))) break;
  }
  if (!hit) return fail("The page is missing from this build.");
  auto bytes = embedded_file_bytes(*hit);
  if (!bytes) return fail(bytes.error());
  ServedFile served{.key = std::string(hit->key), .bytes = std::move(*bytes), .content_type = content_type_of(hit->key)};
  // The key found decides, not the request: an unknown "/x.js" that fell back to "/index.html"
  // gets a policy.
  if (hit->key.ends_with(".html") && !context.policy.empty()) served.policy = page_policy(context, hit->key);
  return served;
}

Status check_permission(const ApplicationContext& context, std::string_view command, std::string_view window_label,
                        std::string_view origin) {
  if (!command.starts_with(plugin_prefix)) return {};
  if (origin == context.local_origin) {
    for (const Permission& p : context.permissions)
      if (p.command == command && p.window == window_label) return {};
  }
  return fail(command_not_allowed(command));
}

std::string command_not_allowed(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace pelgo

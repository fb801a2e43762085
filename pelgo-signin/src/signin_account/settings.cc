/*
 * Keeps the settings as one JSON object in a file, read anew on each call with no copy held in
 * memory. Each change goes through rewrite(), which loads the object, applies the change and
 * replaces the file under a lock. The window's calls pass a key filter first and then use the same
 * load and save functions as the rest.
 */
#include "signin_account/settings.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "util/app_folder.h"
#include "util/file_replace.h"
#include "util/json.h"
#include "util/utf8.h"

namespace pelgo {

namespace {

// A local static exists from its first use, so a call made during static initialisation finds it
// ready.
std::mutex& settings_lock() {
  static std::mutex mu;
  return mu;
}

std::atomic<unsigned long long> temp_counter{0};

constexpr const char* account_keys[] = {"accountToken", "accountState", "accountCache", "accountName"};

// The replace handler puts a substitute character where a string is not valid UTF-8; the default
// handler would throw.
std::string pretty(const Json& object) {
  return object.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// The lock spans load and replacement; otherwise two threads could start from the same old object
// and the later write would drop the earlier change. A malformed file loads as an empty object, so
// the new file then holds just what the change put in.
template <class Change>
Status rewrite(const std::filesystem::path& path, Change change) {
  std::lock_guard lock(settings_lock());
  Json object = load_settings(path);
  change(object);
  const std::string text = pretty(object);
  auto temp = path;
  // Process id and counter keep temporary names apart: "settings.json" gives, say,
  // "settings.json.1234-0.part" in the same folder.
  temp.replace_extension(".json." + std::to_string(::getpid()) + "-" + std::to_string(temp_counter.fetch_add(1)) +
                         ".part");
  return replace_file(temp, path, text, {.exclusive = true, .remove_temp_on_failure = true});
}

}  // namespace

Result<std::filesystem::path> settings_file_path() {
  auto folder = app_data_folder_path();
  if (!folder) return fail("Failed to resolve app config dir: " + folder.error());
  if (auto made = create_private_folder(*folder); !made) return fail("Failed to create app config dir: " + made.error());
  return *folder / "settings.json";
}

Json load_settings(const std::filesystem::path& path) {
  const auto read = read_whole_file(path);
  if (!read || !utf8_valid(*read)) return Json::object();
  const std::string& text = *read;
  auto value = json_parse(text);
  if (!value || !value->is_object()) return Json::object();
  return std::move(*value);
}

Json load_settings_or_empty() {
  auto path = settings_file_path();
  return path ? load_settings(*path) : Json::object();
}

Status save_setting(const std::filesystem::path& path, const std::string& key, const Json& value) {
  return rewrite(path, [&](Json& object) {
    if (value.is_null()) object.erase(key);
    else object[key] = value;
  });
}

Status clear_account(const std::filesystem::path& path) {
  return rewrite(path, [](Json& object) {
    for (const char* key : account_keys) object.erase(key);
  });
}

bool has_account_token(const std::filesystem::path& path) {
  const Json settings = load_settings(path);
  const auto it = settings.find("accountToken");
  // The type is checked before get_ref, which throws on anything but a string.
  return it != settings.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

bool is_account_signed_in() {
  auto path = settings_file_path();
  return path && has_account_token(*path);
}

bool window_setting_allowed(std::string_view key) {
  for (std::string_view named : {"uiTheme", "titlebar", "viewPrefs", "accountName", "accountState", "accountCache"})
    if (key == named) return true;
  // Leaves 1 to 64 characters after "ui.": "ui.a" has 4 and passes, a bare "ui." has 3 and fails.
  // "uiTheme" has no dot and passes through the list above.
  if (key.size() < 4 || key.size() > 67 || !key.starts_with("ui.")) return false;
  for (char c : key.substr(3)) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// accountSite can be read but not written.
bool window_setting_readable(std::string_view key) { return key == "accountSite" || window_setting_allowed(key); }

// A missing key and a stored null look the same to the caller.
Json read_window_setting(const std::string& key) {
  const Json settings = load_settings_or_empty();
  const auto it = settings.find(key);
  return it == settings.end() ? Json(nullptr) : *it;
}

// Does not check the key; set_window_setting does that before calling.
Status write_window_setting(const std::string& key, const Json& value) {
  auto path = settings_file_path();
  if (!path) return fail(path.error());
  return save_setting(*path, key, value);
}

Result<Json> get_window_setting(const std::string& key) {
  // Refuses before settings_file_path() runs, so a refused key touches no folder or file.
  if (!window_setting_readable(key)) return fail(std::string(window_setting_refused));
  return read_window_setting(key);
}

Status set_window_setting(const std::string& key, const Json& value) {
  if (!window_setting_allowed(key)) return fail(std::string(window_setting_refused));
  return write_window_setting(key, value);
}

}  // namespace pelgo

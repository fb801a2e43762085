/*
 * Packs the add-on's files into an uncompressed ZIP in memory and places it where Thunderbird or
 * the user can pick it up, answering with a sentence for the window. install_thunderbird_addon
 * first looks for the host program beside the running one, then registers it, and goes on to
 * placing the package only when both succeeded. Placing prefers the profile named by profiles.ini
 * and turns to the downloads or data folder when no profile is found. Packages reach the disk
 * through write_package, under a hidden temporary name first.
 */
#include "bridge/setup.h"

#include <array>
#include <cstdlib>
#include <system_error>

#include "thunderbird_addon_table.h"
#include "util/app_folder.h"
#include "util/file_replace.h"
#include "util/sentence.h"
#include "util/utf8.h"
#include "util/white_space.h"

namespace fs = std::filesystem;

namespace pelgo {

namespace {

constexpr std::uint16_t zip_version = 20;
constexpr std::uint16_t dos_date_1980 = 0x0021;  // 1 January 1980; the time stays 0
// This and the next two are the fixed parts of the records and must equal the bytes that write_zip
// puts for them, since its limit check and its reserve count on them. The local header, for
// example, is four 32-bit and seven 16-bit fields: 16 + 14 = 30.
constexpr std::uint64_t local_header_size = 30;
constexpr std::uint64_t central_header_size = 46;
constexpr std::uint64_t end_record_size = 22;
// The all-ones values mean "look in the ZIP64 record", which is not written.
constexpr std::uint64_t max_field32 = 0xFFFFFFFEu;
constexpr std::uint64_t max_field16 = 0xFFFEu;

// Built on first use; the language makes the initialisation of a local static safe when several
// threads arrive at once.
const std::array<std::uint32_t, 256>& crc_table() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      // Eight steps, one per bit, lowest bit first. For n = 128 seven shifts bring c down to 1,
      // and the eighth step leaves the constant itself, so t[128] is 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

// Writes the low byte first whatever the machine's own byte order: 0x0021 becomes 21 00. Higher
// bits are dropped without a word, so callers must have checked the range.
void put16(std::string& out, std::uint64_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

// Low half first, so the signature 0x04034b50 lands as the bytes 50 4b 03 04, which begin with
// "PK".
void put32(std::string& out, std::uint64_t v) {
  put16(out, v & 0xFFFF);
  put16(out, (v >> 16) & 0xFFFF);
}

std::string system_text(const std::error_code& ec) { return ec.message(); }

// A temporary file beside `target`, hidden, so a folder scan (Thunderbird's
// of its extensions) never takes it for a package.
fs::path temporary_beside(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".part");
}

Status write_package(const fs::path& target, std::string_view package) {
  return replace_file(temporary_beside(target), target, package, FileReplace{.remove_temp_on_failure = true});
}

}  // namespace

// The register starts as all ones and is inverted at the end, as ZIP's CRC-32 requires. Empty data
// skips the loop and gives 0.
std::uint32_t zip_crc32(std::string_view data) {
  const auto& table = crc_table();
  std::uint32_t c = 0xFFFFFFFFu;
  for (const char ch : data) c = table[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

Result<std::string> write_zip(std::span<const ZipEntry> entries) {
  // Every size and offset is checked before a byte is read or written, so a
  // refused input costs nothing.
  if (entries.size() > max_field16) return fail(std::string(zip_too_large_sentence));
  // Sums are kept in 64 bits so that they can pass the 32-bit limit and be caught instead of
  // wrapping round. One entry "a.txt" of 3 bytes gives offset 30 + 5 + 3 = 38 and central 46 + 5 =
  // 51, in all 38 + 51 + 22 = 111 bytes.
  std::uint64_t offset = 0;
  std::uint64_t central = 0;
  for (const auto& [name, data] : entries) {
    // At this point offset is where this entry's local header would start, a value the directory
    // has to store in 32 bits.
    if (name.size() > max_field16 || data.size() > max_field32 || offset > max_field32)
      return fail(std::string(zip_too_large_sentence));
    offset += local_header_size + name.size() + data.size();
    central += central_header_size + name.size();
  }
  if (offset > max_field32 || central > max_field32 || offset + central + end_record_size > max_field32)
    return fail(std::string(zip_too_large_sentence));

  std::string out;
  // The directory follows the data of all entries, so it is collected here during the same pass
  // and appended at the end.
  std::string directory;
  out.reserve(offset + central + end_record_size);
  directory.reserve(central);
  for (const auto& [name, data] : entries) {
    // Taken before the header is written, because the directory entry must point at the header's
    // first byte.
    const std::uint64_t at = out.size();
    const std::uint32_t crc = zip_crc32(data);
    put32(out, 0x04034b50);
    put16(out, zip_version);
    put16(out, 0);  // flags
    put16(out, 0);  // stored
    put16(out, 0);  // time
    put16(out, dos_date_1980);
    put32(out, crc);
    // Stored data has the same size packed and unpacked, so both fields get one value.
    put32(out, data.size());
    put32(out, data.size());
    put16(out, name.size());
    put16(out, 0);  // extra field
    out += name;
    out += data;

    put32(directory, 0x02014b50);
    put16(directory, zip_version);  // made by
    put16(directory, zip_version);  // needed
    // Flags, method and time, which must agree with the local header above.
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, dos_date_1980);
    put32(directory, crc);
    put32(directory, data.size());
    put32(directory, data.size());
    put16(directory, name.size());
    put16(directory, 0);  // extra field
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, 0);  // external attributes
    put32(directory, at);
    directory += name;
  }
  // Must be read before the directory is appended; the end record tells readers where the
  // directory begins.
  const std::uint64_t directory_at = out.size();
  out += directory;
  put32(out, 0x06054b50);
  // Two disk numbers, 0 for an archive in one piece. The entry count follows twice, for this disk
  // and for the whole archive.
  put16(out, 0);
  put16(out, 0);
  put16(out, entries.size());
  put16(out, entries.size());
  put32(out, directory.size());
  put32(out, directory_at);
  put16(out, 0);  // comment
  return out;
}

// Sections stay in file order and a repeated name gives a second section. Lines without '=' and
// pairs before the first section are skipped; when a key repeats within a section, the last value
// wins.
std::vector<IniSection> parse_ini(std::string_view text) {
  std::vector<IniSection> sections;
  std::size_t start = 0;
  // The comparison allows start to equal the size, which gives one more, empty line after a final
  // newline; start then moves past the size and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white_space(line);
    // The length test comes first because front() and back() may not be called on an empty line.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      sections.push_back(IniSection{.name = std::string(line.substr(1, line.size() - 2))});
      continue;
    }
    // Only the first '=' separates, so "Path=a=b" gives the key "Path" and the value "a=b".
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || sections.empty()) continue;
    sections.back().pairs[std::string(trim_white_space(line.substr(0, eq)))] =
        std::string(trim_white_space(line.substr(eq + 1)));
  }
  return sections;
}

std::vector<IniSection> profile_sections(const std::vector<IniSection>& sections) {
  std::vector<IniSection> out;
  for (const IniSection& s : sections)
    if (s.name.starts_with("Profile")) out.push_back(s);
  return out;
}

// The Default of an Install section wins if it names an existing folder. Otherwise the choice
// falls to the Profile section with Default=1, or to the first one when none is marked. A missing
// file, invalid UTF-8 or a chosen section without Path gives none.
std::optional<fs::path> read_profiles_ini(const fs::path& thunderbird_folder) {
  const std::optional<std::string> text = read_whole_file(thunderbird_folder / "profiles.ini");
  if (!text || !utf8_valid(*text)) return std::nullopt;
  const std::vector<IniSection> sections = parse_ini(*text);

  for (const IniSection& s : sections) {
    if (!s.name.starts_with("Install")) continue;
    // Only the first Install section is looked at; Thunderbird writes one
    // per installation, and the first is the one it reads first.
    if (const auto it = s.pairs.find("Default"); it != s.pairs.end()) {
      const fs::path candidate = it->second.starts_with('/') ? fs::path(it->second) : thunderbird_folder / it->second;
      std::error_code ec;
      if (fs::is_directory(candidate, ec)) return candidate;
    }
    break;
  }

  const std::vector<IniSection> profiles = profile_sections(sections);
  if (profiles.empty()) return std::nullopt;
  // Points into `profiles`, which must therefore stay alive and unchanged until the path is built.
  const IniSection* chosen = &profiles.front();
  for (const IniSection& p : profiles) {
    if (const auto it = p.pairs.find("Default"); it != p.pairs.end() && it->second == "1") {
      chosen = &p;
      break;
    }
  }
  const auto path = chosen->pairs.find("Path");
  if (path == chosen->pairs.end()) return std::nullopt;
  // Only an explicit IsRelative=0 takes the path as it stands; a missing key counts as relative to
  // the Thunderbird folder.
  if (const auto rel = chosen->pairs.find("IsRelative"); rel != chosen->pairs.end() && rel->second == "0")
    return fs::path(path->second);
  return thunderbird_folder / path->second;
}

std::optional<fs::path> find_thunderbird_profile() {
  const char* home = std::getenv("HOME");
  // An empty HOME is refused as well, since it would give the relative path ".thunderbird" and
  // search the current folder.
  if (home == nullptr || home[0] == '\0') return std::nullopt;
  return read_profiles_ini(fs::path(home) / ".thunderbird");
}

// The value answers whether Thunderbird seems to be running, from which the caller picks its
// sentence; failures to create the folder or write the package are errors. A folder that already
// exists is no failure.
Result<bool> install_addon(const fs::path& profile, std::string_view package) {
  const fs::path folder = profile / "extensions";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(fill(addon_folder_failed_sentence, {system_text(ec)}));
  const Status written = write_package(folder / (std::string(addon_identifier) + ".xpi"), package);
  if (!written) return fail(fill(addon_put_failed_sentence, {written.error()}));

  // Thunderbird on Linux holds "lock", a symlink to its address and process
  // id that dangles by design; ".parentlock" stays after it ends and says
  // nothing.
  std::error_code lock_ec;
  // symlink_status looks at the link itself. A plain exists would follow it, find no target and
  // report no lock while Thunderbird runs.
  const bool lock = fs::exists(fs::symlink_status(profile / "lock", lock_ec));
  std::error_code parent_ec;
  const bool parent_lock = fs::exists(profile / "parent.lock", parent_ec);
  return lock || parent_lock;
}

Result<fs::path> running_program_path() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(system_text(ec));
  return self;
}

// Takes the whole Result so that a failure to find the running program passes through with its own
// sentence. The host is expected in the same folder as that program, and since status follows
// links, a dangling link counts as missing.
Result<fs::path> bridge_program_path(const Result<fs::path>& program) {
  if (!program) return fail(program.error());
  const fs::path host = program->parent_path() / bridge_host_file_name;
  std::error_code ec;
  if (!fs::exists(fs::status(host, ec))) return fail(fill(bridge_missing_sentence, {host.string()}));
  return host;
}

Json native_host_manifest(const fs::path& host) {
  // The identifier here is the one that also names the installed .xpi file, so both must keep
  // coming from addon_identifier.
  return Json{{"allowed_extensions", Json::array({std::string(addon_identifier)})},
              {"description", "PelgoMail's bridge to Thunderbird"},
              {"name", std::string(app_identifier)},
              {"path", host.string()},
              {"type", "stdio"}};
}

Status register_bridge(const fs::path& host) {
  // Where Thunderbird would find the manifest is not settled here yet; it
  // is built so its content stays checked, and then dropped.
  (void)native_host_manifest(host);
  return fail(fill(register_not_done_sentence, {"linux"}));
}

std::span<const ZipEntry> thunderbird_addon_files() { return thunderbird_addon_table(); }

Result<std::string> place_thunderbird_addon(std::span<const ZipEntry> files,
                                            const std::optional<fs::path>& downloads,
                                            const Result<fs::path>& data_folder) {
  // The package is built before any folder is looked for, so files too large for the format are
  // refused without touching the disk.
  const Result<std::string> package = write_zip(files);
  if (!package) return fail(package.error());

  // Once a profile is found the outcome is decided here: a failed install is reported and does not
  // fall back to the folders below.
  if (const std::optional<fs::path> profile = find_thunderbird_profile()) {
    const Result<bool> running = install_addon(*profile, *package);
    if (!running) return fail(running.error());
    return std::string(*running ? addon_running_sentence : addon_not_running_sentence) +
           std::string(addon_menu_sentence);
  }

  fs::path folder;
  // The error of data_folder matters only when there is no downloads folder; otherwise it is never
  // looked at.
  if (downloads) {
    folder = *downloads;
  } else if (data_folder) {
    folder = *data_folder;
  } else {
    return fail(data_folder.error());
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(system_text(ec));
  const fs::path target = folder / saved_addon_file_name;
  const Status written = write_package(target, *package);
  if (!written) return fail(fill(addon_save_failed_sentence, {written.error()}));
  return fill(addon_saved_sentence, {target.string()});
}

Result<std::string> install_thunderbird_addon(const Result<fs::path>& program,
                                              const std::optional<fs::path>& downloads,
                                              const Result<fs::path>& data_folder) {
  // Both steps before the placing can end the call, so no package is written when the host is
  // missing or its registration fails.
  const Result<fs::path> host = bridge_program_path(program);
  if (!host) return fail(host.error());
  if (const Status registered = register_bridge(*host); !registered) return fail(registered.error());
  return place_thunderbird_addon(thunderbird_addon_files(), downloads, data_folder);
}

}  // namespace pelgo

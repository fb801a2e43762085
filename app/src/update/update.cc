/*
 * Finds, downloads, verifies and installs a new version of the program, and starts it. A check
 * asks the configured endpoints in turn for a JSON description and keeps a newer version under a
 * numeric id; installing takes that id, streams the archive into a temporary file beside the
 * program, verifies its signature and only then unpacks it. New program files are complete on disk
 * before they are renamed over the old ones. UpdaterSession wraps these steps for callers on
 * several threads: its mutex guards the found updates and the installing flag, and is not held
 * during network or disk work.
 */
#include "update/update.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "context/context.h"
#include "util/sentence.h"

extern char** environ;

namespace fs = std::filesystem;

namespace pelgo {

namespace {

constexpr std::string_view not_https = "The update address {} does not use https.";
constexpr std::string_view unreachable = "Could not reach the update server: {}";
constexpr std::string_view server_status = "The update server answered with status {}.";
constexpr std::string_view not_a_description = "The update server's answer is not an update description.";
constexpr std::string_view download_failed = "The update could not be downloaded: {}";
constexpr std::string_view download_stalled = "The update's download stalled and was stopped.";
constexpr std::string_view download_status = "The update's download answered with status {}.";
constexpr std::string_view folder_unwritable = "Could not write in the program's folder: {}";
constexpr std::string_view unexpected_entry = "The update's archive holds an unexpected entry: {}";
constexpr std::string_view missing_file = "The update's archive lacks {}.";
constexpr std::string_view archive_unreadable = "The update's archive cannot be read: {}";
constexpr std::string_view download_stopped = "The update's download was stopped because the program is closing.";
constexpr std::string_view relaunch_failed = "Could not start the new version: {}";
constexpr std::string_view relaunch_not_a_program = "Could not start the new version: {} is not a program file.";
constexpr std::string_view unknown_update = "That update is no longer known; check for updates again.";
constexpr std::string_view already_installing = "An update is already being installed.";

// A signed archive is trusted, yet one program file past this is a broken
// build, not a reason to fill the disk.
constexpr std::int64_t max_program_size = std::int64_t{1} << 30;

std::string errno_text(int error) { return std::strerror(error); }

bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = url[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != scheme[i]) return false;
  }
  return true;
}

// Continues after the inserted text, so a value that itself contains the placeholder is not
// expanded again and the loop ends.
std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
    text.replace(at, what.size(), with);
  return text;
}

// Compares pre-release identifiers as semantic versioning orders them:
// numbers numerically and below words, words by their bytes, and a shorter
// list first when one is the other's beginning.
int compare_pre_release(std::string_view a, std::string_view b) {
  // A release has no pre-release part and ranks above every pre-release of the same version: 1.2.0
  // comes after 1.2.0-rc.1.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  const auto numeric = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  while (true) {
    const std::size_t da = a.find('.'), db = b.find('.');
    const std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
    if (ia != ib) {
      const bool na = numeric(ia), nb = numeric(ib);
      // Numbers are compared by length first and by digits when equally long, which needs no
      // conversion and cannot overflow. For "rc.2" and "rc.10" the first identifiers match, then
      // "2" is shorter than "10" and so lower.
      if (na && nb) return ia.size() != ib.size() ? (ia.size() < ib.size() ? -1 : 1) : (ia < ib ? -1 : 1);
      if (na != nb) return na ? -1 : 1;
      return ia < ib ? -1 : 1;
    }
    // The identifiers so far are equal and at least one list ends here: "rc" against "rc.1" gives
    // -1, and two lists ending together give 0.
    if (da == std::string_view::npos || db == std::string_view::npos)
      return da == db ? 0 : (da == std::string_view::npos ? -1 : 1);
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

// Removes a file it names when it goes, unless released.
class TempFile {
 public:
  // Takes ownership of both the descriptor and the file's name.
  explicit TempFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  // The source is left with no descriptor and an empty path, so its destructor neither closes nor
  // deletes what the new object owns. The explicit clear is needed because a moved-from path has
  // no guaranteed value.
  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
    other.path_.clear();
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    close();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  // Can be called again without harm, since the descriptor is forgotten after the first time. The
  // result matters to writers: a delayed write error may show up only at close.
  int close() {
    const int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }
  // For use after a rename, when the temporary name no longer belongs to this object.
  void release() { path_.clear(); }

 private:
  fs::path path_;
  int fd_ = -1;
};

// The file is made in the given folder so that a later rename stays on one file system and
// replaces its target in one step.
Result<TempFile> make_temp(const fs::path& folder, std::string_view stem) {
  std::string pattern = (folder / ("." + std::string(stem) + "-XXXXXX")).string();
  // Replaces the X's in pattern with the name it chose, so pattern is the real path afterwards.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return fail(fill(folder_unwritable, {errno_text(errno)}));
  return TempFile(fs::path(pattern), fd);
}

// A write may take fewer bytes than offered, so it goes on with the rest; one interrupted by a
// signal is tried again. On false, errno tells the caller why.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

Result<Json> parse_description(const std::string& body) {
  Result<Json> parsed = json_parse(body);
  if (!parsed || !parsed->is_object()) return fail(std::string(not_a_description));
  return parsed;
}

// Nothing means the description is unusable: a required field is absent or null, or a field has
// the wrong type, optional or not. An optional field that is absent or null gives an empty string.
std::optional<std::string> text_field(const Json& object, const char* key, bool required) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return required ? std::nullopt : std::optional<std::string>("");
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Json download_event_json(const DownloadEvent& event) {
  switch (event.kind) {
    case DownloadEvent::Kind::started: {
      Json data = Json::object();
      // Without a known length, data stays an empty object rather than carrying a zero.
      if (event.content_length) data["contentLength"] = *event.content_length;
      return Json{{"event", "Started"}, {"data", data}};
    }
    case DownloadEvent::Kind::progress:
      return Json{{"event", "Progress"}, {"data", {{"chunkLength", event.chunk_length}}}};
    case DownloadEvent::Kind::finished:
      return Json{{"event", "Finished"}, {"data", Json::object()}};
  }
  return nullptr;
}

// A version that cannot be parsed, on either side, is never newer, so such an answer offers no
// update.
bool is_newer_version(std::string_view candidate, std::string_view current) {
  const std::optional<SemanticVersion> a = parse_semantic_version(candidate);
  const std::optional<SemanticVersion> b = parse_semantic_version(current);
  if (!a || !b) return false;
  if (a->major != b->major) return a->major > b->major;
  if (a->minor != b->minor) return a->minor > b->minor;
  if (a->patch != b->patch) return a->patch > b->patch;
  return compare_pre_release(a->pre, b->pre) > 0;
}

// An endpoint that is not https, cannot be reached or answers with an unexpected status is passed
// over for the next one. The first 200 or 204 settles the matter, even when the 200 turns out
// malformed. An empty optional means that there is nothing newer.
Result<std::optional<AvailableUpdate>> check_for_update(const UpdaterConfig& config) {
  if (config.endpoints.empty()) return fail("This build has no update server.");
  std::string last_error;
  for (const std::string& endpoint : config.endpoints) {
    std::string url = replace_all(endpoint, "{{target}}", config.target);
    url = replace_all(std::move(url), "{{arch}}", config.arch);
    url = replace_all(std::move(url), "{{current_version}}", config.current_version);
    // Tested after the placeholders are filled in, on the address that will really be requested.
    if (!is_https(url)) {
      last_error = fill(not_https, {url});
      continue;
    }
    Result<HttpClient> client = http_client(config.user_agent, config.check_limits);
    if (!client) return fail(fill(unreachable, {client.error()}));
    auto answer = client->send(HttpRequest{.method = "GET", .url = url, .headers = {{"Accept", "application/json"}}});
    if (!answer) {
      last_error = fill(unreachable, {answer.error().text});
      continue;
    }
    if (answer->status == 204) return std::nullopt;
    if (answer->status != 200) {
      last_error = fill(server_status, {std::to_string(answer->status)});
      continue;
    }
    const Result<Json> description = parse_description(answer->body);
    if (!description) return fail(description.error());
    const std::optional<std::string> version = text_field(*description, "version", true);
    if (!version) return fail(std::string(not_a_description));
    // Decided before the other fields are read, so a program that is up to date does not fail over
    // a missing url or signature.
    if (!is_newer_version(*version, config.current_version)) return std::nullopt;
    AvailableUpdate update{.version = *version};
    const auto notes = text_field(*description, "notes", false);
    const auto pub_date = text_field(*description, "pub_date", false);
    const auto download = text_field(*description, "url", true);
    const auto signature = text_field(*description, "signature", true);
    if (!notes || !pub_date || !download || !signature) return fail(std::string(not_a_description));
    update.notes = *notes;
    update.pub_date = *pub_date;
    update.url = *download;
    update.signature = *signature;
    return update;
  }
  // Reached when no endpoint gave an answer; the sentence is about the last one tried.
  return fail(last_error);
}

namespace {

// Unpacks a .tar.gz holding exactly the two regular files pelgomail and
// pelgo-mail-host into `folder`: each written beside its target, flushed,
// given mode 0755 and renamed over it. Any other entry refuses the whole
// archive before anything is renamed.
Status install_update_archive(const fs::path& archive_path, const fs::path& folder) {
  std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
  if (!reader) return fail(fill(archive_unreadable, {"out of memory"}));
  // Only gzip and tar are enabled, so an archive in another format fails to open or read.
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return fail(fill(archive_unreadable, {archive_error_string(reader.get())}));

  // Written beside their targets; removed unless every entry is right.
  std::map<std::string, TempFile, std::less<>> written;
  while (true) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return fail(fill(archive_unreadable, {archive_error_string(reader.get())}));
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    // Only the two names, each once, each a plain file: a link, a folder,
    // a "../" path or a third file refuses the whole archive.
    const bool known = name == update_program_name || name == update_host_name;
    // A hard link in a tar can carry the type of a plain file, so it is tested for separately.
    if (!known || written.contains(name) || archive_entry_filetype(entry) != AE_IFREG ||
        archive_entry_hardlink(entry) != nullptr || archive_entry_size(entry) > max_program_size)
      return fail(fill(unexpected_entry, {name}));

    Result<TempFile> out = make_temp(folder, "pelgomail-new");
    if (!out) return fail(out.error());
    std::int64_t total = 0;
    std::array<char, 64 * 1024> buffer{};
    while (true) {
      const la_ssize_t n = archive_read_data(reader.get(), buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) return fail(fill(archive_unreadable, {archive_error_string(reader.get())}));
      total += n;
      // The size in the entry's header was checked above; the bytes really unpacked are counted as
      // well.
      if (total > max_program_size) return fail(fill(unexpected_entry, {name}));
      if (!write_all(out->fd(), std::string_view(buffer.data(), static_cast<std::size_t>(n))))
        return fail(fill(folder_unwritable, {errno_text(errno)}));
    }
    // The data is flushed before the rename, so a crash cannot leave the final name on an
    // incomplete file. The mode is set because mkostemp creates files that only their owner can
    // read and write, not run.
    if (::fsync(out->fd()) != 0 || ::fchmod(out->fd(), 0755) != 0 || out->close() != 0)
      return fail(fill(folder_unwritable, {errno_text(errno)}));
    // Already closed, so the map holds just the path to rename or, on an early return, to delete.
    written.emplace(name, std::move(*out));
  }
  for (const std::string_view name : {update_program_name, update_host_name})
    if (!written.contains(name)) return fail(fill(missing_file, {name}));

  // The host first: a failure between the two renames then leaves the old
  // program running beside a newer host, which answers the same.
  for (const std::string_view name : {update_host_name, update_program_name}) {
    TempFile& file = written.find(name)->second;
    if (::rename(file.path().c_str(), (folder / name).c_str()) != 0)
      return fail(fill(folder_unwritable, {errno_text(errno)}));
    // Each file is released right after its own rename; if the second rename fails, the first
    // stays in place and the remaining temporary file is deleted.
    file.release();
  }
  // Flushes the folder so that the renames themselves survive a crash. A failure is ignored, as
  // the new files are already in place.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

// Everything runs on the calling thread, and so do the event calls made here. The downloaded
// archive is deleted on every return, success included; what remains are the files renamed into
// the program's folder.
Status download_and_install(const UpdaterConfig& config, const AvailableUpdate& update,
                            const std::function<void(const DownloadEvent&)>& on_event,
                            const std::atomic<bool>* stop) {
  if (!is_https(update.url)) return fail(fill(not_https, {update.url}));
  const fs::path folder = config.program.parent_path();
  Result<TempFile> download = make_temp(folder, "pelgomail-download");
  if (!download) return fail(download.error());

  Result<HttpClient> client = http_client(config.user_agent, config.download_limits);
  if (!client) return fail(fill(download_failed, {client.error()}));
  bool write_failed = false, stopped = false;
  int write_errno = 0;
  const HttpSink sink{
      .head =
          [&](long status, std::optional<std::uint64_t> length) {
            // An error page produces no started event and its body is not wanted; the status is
            // reported after send returns.
            if (status != 200) return false;
            if (on_event) on_event(DownloadEvent{.kind = DownloadEvent::Kind::started, .content_length = length});
            return true;
          },
      .chunk =
          [&](std::string_view chunk) {
            // The flag is read as each chunk arrives, so a stop takes effect at the next chunk and
            // no longer interrupts verifying or unpacking.
            if (stop && stop->load()) {
              stopped = true;
              return false;
            }
            if (!write_all(download->fd(), chunk)) {
              write_failed = true;
              // Saved at once, because later calls may overwrite errno before the error is
              // reported.
              write_errno = errno;
              return false;
            }
            if (on_event) on_event(DownloadEvent{.kind = DownloadEvent::Kind::progress, .chunk_length = chunk.size()});
            return true;
          }};
  auto answer = client->send(HttpRequest{.method = "GET", .url = update.url}, sink);
  // Our own reasons for ending the transfer come first; otherwise they would be reported as a
  // failed download.
  if (write_failed) return fail(fill(folder_unwritable, {errno_text(write_errno)}));
  if (stopped) return fail(std::string(download_stopped));
  if (!answer) {
    if (answer.error().timed_out) return fail(std::string(download_stalled));
    return fail(fill(download_failed, {answer.error().text}));
  }
  if (answer->status != 200) return fail(fill(download_status, {std::to_string(answer->status)}));
  // Closed before verifying, so that a late write error is seen and the check reads the finished
  // file by its path.
  if (download->close() != 0) return fail(fill(folder_unwritable, {errno_text(errno)}));
  // Finished means that the bytes have arrived; verifying and installing can still fail after it.
  if (on_event) on_event(DownloadEvent{.kind = DownloadEvent::Kind::finished});

  // Nothing from the archive is unpacked until this passes.
  if (Status verified = verify_minisign(config.pubkey, update.signature, download->path()); !verified)
    return verified;
  return install_update_archive(download->path(), folder);
}

// Starts the program and returns without waiting for it, so both run side by side until the caller
// exits. args is the full argument list including the program's name; when it is empty, the path
// stands in for that name.
Status relaunch_program(const fs::path& program, std::span<const std::string> args) {
  std::vector<std::string> argv_text(args.begin(), args.end());
  if (argv_text.empty()) argv_text.push_back(program.string());
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must not change until the spawn is done.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The window's sockets and pipes are not the new program's business.
  posix_spawn_file_actions_t actions;
  if (const int rc = ::posix_spawn_file_actions_init(&actions); rc != 0)
    return fail(fill(relaunch_failed, {errno_text(rc)}));
  (void)::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Returns its error number instead of setting errno, hence rc in the message.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(fill(relaunch_failed, {errno_text(rc)}));
  return {};
}

// Lets a caller learn of a failure beforehand; it starts nothing. stat follows symbolic links, so
// a link to a program file passes.
Status check_relaunch(const fs::path& program) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return fail(fill(relaunch_failed, {errno_text(errno)}));
  // Tested before access, because a folder usually has the execute permission too.
  if (!S_ISREG(st.st_mode)) return fail(fill(relaunch_not_a_program, {program.string()}));
  if (::access(program.c_str(), X_OK) != 0) return fail(fill(relaunch_failed, {errno_text(errno)}));
  return {};
}

// Gives null when nothing newer exists, otherwise the update's details with a rid for
// download_and_install. Each successful find gets a new rid, even for the same version.
Result<Json> UpdaterSession::check() {
  Result<std::optional<AvailableUpdate>> found = check_for_update(config_);
  if (!found) return fail(found.error());
  if (!found->has_value()) return Json(nullptr);
  const AvailableUpdate& update = **found;
  Json answer = {{"version", update.version},
                 {"currentVersion", config_.current_version},
                 {"date", update.pub_date},
                 {"body", update.notes}};
  // Taken only now, so a slow server does not block other calls on the session.
  std::lock_guard lock(mu_);
  const std::uint64_t rid = next_rid_++;
  answer["rid"] = rid;
  // Must come after the answer is built: update refers to the object moved from here.
  found_.emplace(rid, std::move(**found));
  return answer;
}

// The entry stays in found_, so a failed install can be tried again with the same rid.
Status UpdaterSession::download_and_install(std::uint64_t rid,
                                            const std::function<void(const DownloadEvent&)>& on_event) {
  AvailableUpdate update;
  {
    std::lock_guard lock(mu_);
    const auto it = found_.find(rid);
    if (it == found_.end()) return fail(std::string(unknown_update));
    if (installing_) return fail(std::string(already_installing));
    // Set under the same lock as the test above, so of two simultaneous calls just one goes on.
    installing_ = true;
    // Copied, so the download can run without the lock while check adds entries.
    update = it->second;
  }
  // The qualified name is needed: unqualified, it would find this member function instead of the
  // free one.
  Status done = pelgo::download_and_install(config_, update, on_event, &cancelled_);
  std::lock_guard lock(mu_);
  installing_ = false;
  return done;
}

// Takes no lock; a running download sees the flag through the stop pointer it was given.
void UpdaterSession::cancel() { cancelled_ = true; }

}  // namespace pelgo

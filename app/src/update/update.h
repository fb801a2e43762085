// update/update.h: the signed self-updater. It asks the update server
// whether a newer version exists, downloads it beside the program, checks
// its minisign signature against the build's public key, puts the
// archive's two program files in place, and starts the program afresh.
//
// No GTK here: the shell calls these on a worker thread (each blocks for
// at most its HTTP limits) and posts the events to the page itself.
// Everything the updater trusts comes in UpdaterConfig, which the shell
// fills from the build's settings; nothing is read from the environment.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "util/json.h"
#include "util/result.h"

namespace pelgo {

struct UpdaterConfig {
  // "https://…/{{target}}/{{arch}}/{{current_version}}"; tried in order.
  std::vector<std::string> endpoints;
  std::string pubkey;                // base64 of a minisign public-key file (its two lines)
  std::filesystem::path program;     // the program file, as read at start; its folder is replaced into
  std::string current_version;       // "0.8.0"
  std::string target = "linux";
  std::string arch = "x86_64";
  std::string user_agent;
  HttpLimits check_limits{.connect = std::chrono::seconds(15), .total = std::chrono::seconds(30),
                          .body = 1024 * 1024};
  HttpLimits download_limits{.connect = std::chrono::seconds(15), .total = std::chrono::hours(1),
                             .body = 1024 * 1024, .stall = std::chrono::seconds(60)};
};

// The program files a release archive carries, and nothing else.
inline constexpr std::string_view update_program_name = "pelgomail";
inline constexpr std::string_view update_host_name = "pelgo-mail-host";

// What the update server describes.
struct AvailableUpdate {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;        // https address of the .tar.gz
  std::string signature;  // the text of its minisign signature file
};

struct DownloadEvent {
  enum class Kind { started, progress, finished };
  Kind kind = Kind::started;
  std::optional<std::uint64_t> content_length;  // started: the announced size, if any
  std::uint64_t chunk_length = 0;                // progress
};

// {"event": "Started", "data": {"contentLength": n}} (no contentLength when
// unknown), {"event": "Progress", "data": {"chunkLength": n}},
// {"event": "Finished", "data": {}}.
Json download_event_json(const DownloadEvent& event);

// Whether `candidate` is a semantic version strictly newer than `current`;
// false when either does not parse.
bool is_newer_version(std::string_view candidate, std::string_view current);

// None when the server has nothing newer (204, or a version not newer).
// Only https, no redirects.
Result<std::optional<AvailableUpdate>> check_for_update(const UpdaterConfig& config);

// Downloads, verifies and installs. `on_event` runs on the calling thread.
// On any failure the program's files are as they were and no temporary
// file is left. A `stop` that becomes true ends the download at its next
// chunk.
Status download_and_install(const UpdaterConfig& config, const AvailableUpdate& update,
                            const std::function<void(const DownloadEvent&)>& on_event,
                            const std::atomic<bool>* stop = nullptr);

// The file checked against the key: Ed25519 over its BLAKE2b-512 hash ("ED")
// or over the file itself ("Ed"), the key id, and the global signature over
// the signature and its trusted comment.
Status verify_minisign(std::string_view pubkey, std::string_view signature_file, const std::filesystem::path& file);

// Starts `program` with `args` (argv[0] is the program) and this process's
// environment, without waiting for it. The new process gets only standard
// input, output and error of this one's files.
Status relaunch_program(const std::filesystem::path& program, std::span<const std::string> args);

// Whether `program` could be started now: a regular file this user may run.
Status check_relaunch(const std::filesystem::path& program);

// The page's side of the updater. A check keeps what it found under a
// number, and the page asks for the download by that number only: the
// address and the signature never pass through the page. One download at
// a time. Thread-safe; each call blocks for at most its HTTP limits.
class UpdaterSession {
 public:
  explicit UpdaterSession(UpdaterConfig config) : config_(std::move(config)) {}

  // null, or {"rid", "version", "currentVersion", "date", "body"}.
  Result<Json> check();
  Status download_and_install(std::uint64_t rid, const std::function<void(const DownloadEvent&)>& on_event);
  // Stops a running download at its next chunk (the program is closing).
  void cancel();

 private:
  UpdaterConfig config_;
  std::mutex mu_;
  std::map<std::uint64_t, AvailableUpdate> found_;  // guarded by mu_
  std::uint64_t next_rid_ = 1;                      // guarded by mu_
  bool installing_ = false;                         // guarded by mu_
  std::atomic<bool> cancelled_ = false;
};

}  // namespace pelgo

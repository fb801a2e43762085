// pelgo-command-stdio: the window's commands without a window. Reads one
// JSON line per call, {"id":…,"cmd":"…","args":{…}}, and writes one line
// per answer, {"id":…,"ok":value} or {"id":…,"err":"sentence"}, and per
// change event, {"event":"mail://changed","payload":{…}}. Lines go out in
// the order the answers come, not the order of the calls. At the end of
// its input it waits for every call to be answered, then exits 0.
//
// A save-file dialog is one line, {"dialog":n,"name":"…","folder":"…"|null},
// answered by the input line {"dialog":n,"path":"…"|null}; null cancels.
// `--downloads DIR` names the Downloads folder; without it there is none.
// Once the input has ended, every dialog counts as cancelled.
//
// It opens the mail service in the usual data folder; when that fails, or
// its input or command threads cannot start, it writes the sentence on
// standard error and exits 101. Input is taken from the start, while the
// service opens. A write past the file-size limit fails with EFBIG rather
// than ending the program.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <initializer_list>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app_account/pending_sign_in.h"
#include "commands/commands.h"
#include "service/service.h"
#include "util/allocator.h"
#include "util/app_folder.h"
#include "util/json.h"

namespace pelgo {
namespace {

// One writer for stdout; each line whole.
class Output {
 public:
  Output() {
    struct stat kind {};
    pipe_ = ::fstat(STDOUT_FILENO, &kind) == 0 && S_ISFIFO(kind.st_mode);
  }

  // The pieces one after another: a large answer is not copied into a
  // line of its own first.
  void line(std::initializer_list<std::string_view> pieces) {
    std::lock_guard lock(mu_);
    for (std::string_view piece : pieces) put(piece);
    put("\n");
    std::fflush(stdout);
    release_taken();
  }
  void line(const std::string& text) { line({std::string_view(text)}); }

  // {"id":…,"ok":json} or {"id":…,"err":json}. Into a pipe, a long text's
  // pages are lent to the pipe instead of copied into it (a list of
  // thousands of messages is megabytes): the reader copies the bytes
  // straight from them, about four times as fast here. The text is kept,
  // unchanged, until the reader has read past it: freed, its first bytes
  // would be the allocator's, and the next answer could be written over
  // the rest.
  void answer(std::string_view id, bool ok, std::string json) {
    std::lock_guard lock(mu_);
    put("{\"id\":");
    put(id);
    put(ok ? ",\"ok\":" : ",\"err\":");
    if (pipe_ && json.size() >= lend_from && std::fflush(stdout) == 0 && lend(json)) {
      lent_.emplace_back(written_, std::move(json));
    } else {
      put(json);
    }
    put("}\n");
    std::fflush(stdout);
    release_taken();
  }

 private:
  static constexpr std::size_t lend_from = std::size_t{256} << 10;

  void put(std::string_view bytes) {
    const std::size_t n = std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    written_ += n;
  }

  // False when nothing was lent: the text is then written as usual. What
  // the pipe refuses after the first bytes is written as usual too.
  bool lend(std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
      iovec piece{const_cast<char*>(text.data() + done), text.size() - done};
      const ssize_t n = ::vmsplice(STDOUT_FILENO, &piece, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
      written_ += static_cast<std::size_t>(n);
    }
    if (done == 0) return false;
    put(text.substr(done));
    return true;
  }

  // Drops the texts the reader has read past: all was written but what
  // the pipe still holds.
  void release_taken() {
    // After a failed write the count of bytes handed over is not known.
    if (lent_.empty() || std::ferror(stdout)) return;
    int unread = 0;
    if (::ioctl(STDOUT_FILENO, FIONREAD, &unread) != 0 || unread < 0) return;
    const std::uint64_t taken = written_ - static_cast<std::uint64_t>(unread);
    while (!lent_.empty() && lent_.front().first <= taken) lent_.pop_front();
  }

  std::mutex mu_;
  bool pipe_ = false;
  std::uint64_t written_ = 0;  // guarded by mu_: bytes handed to stdout
  // guarded by mu_: texts the pipe may still read, each with the stream's
  // position past its last byte
  std::deque<std::pair<std::uint64_t, std::string>> lent_;
};

// Counts the calls not yet answered.
class Outstanding {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  void wait_all() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Dialogs are lines on the output; their answers come on the input.
class Dialogs {
 public:
  explicit Dialogs(Output& out) : out_(out) {}

  // Blocks until the answer line comes, or the input ends.
  std::optional<std::filesystem::path> ask(const std::string& name, const std::optional<std::filesystem::path>& start) {
    std::promise<std::optional<std::filesystem::path>> answer;
    auto chosen = answer.get_future();
    {
      std::lock_guard lock(mu_);
      if (closed_) return std::nullopt;
      const std::uint64_t id = ++last_;
      open_.emplace(id, std::move(answer));
      const std::string folder = start ? json_quote(start->string()) : "null";
      out_.line("{\"dialog\":" + std::to_string(id) + ",\"name\":" + json_quote(name) + ",\"folder\":" + folder +
                "}");
    }
    return chosen.get();
  }

  // An input line that answers a dialog; false when the line is none.
  bool answer(const Json& line) {
    if (!line.is_object() || !line.contains("dialog")) return false;
    const Json& id = line["dialog"];
    const Json& path = line.contains("path") ? line["path"] : Json();
    std::promise<std::optional<std::filesystem::path>> done;
    {
      std::lock_guard lock(mu_);
      auto it = id.is_number_unsigned() ? open_.find(id.get<std::uint64_t>()) : open_.end();
      if (it == open_.end()) return true;
      done = std::move(it->second);
      open_.erase(it);
    }
    if (path.is_string()) done.set_value(std::filesystem::path(path.get<std::string>()));
    else done.set_value(std::nullopt);
    return true;
  }

  void close() {
    std::map<std::uint64_t, std::promise<std::optional<std::filesystem::path>>> open;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      open.swap(open_);
    }
    for (auto& [id, done] : open) done.set_value(std::nullopt);
  }

 private:
  Output& out_;
  std::mutex mu_;
  bool closed_ = false;
  std::uint64_t last_ = 0;
  std::map<std::uint64_t, std::promise<std::optional<std::filesystem::path>>> open_;
};

// Standard input, read line by line on a thread of its own from the first
// moment: a caller's writes are taken while the service starts and while
// the main loop is busy, so no writer waits for room in the pipe. A writer
// that waits in the middle of a line longer than the pipe writes at once
// lets another writer's line in there, and both calls are lost.
class Input {
 public:
  // Starts the reader. It ends at the end of the input; at an earlier exit
  // it is still waiting there, detached, and ends with the process. The
  // error is the system's words.
  Status start() try {
    std::thread([this] {
      pthread_setname_np(pthread_self(), "stdin");
      std::string line;
      while (std::getline(std::cin, line)) {
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(line));
        ready_.notify_one();
      }
      std::lock_guard lock(mu_);
      ended_ = true;
      ready_.notify_one();
    }).detach();
    return {};
  } catch (const std::system_error& e) {
    return fail(e.what());
  }

  // The next line; none once the input has ended and every line was taken.
  std::optional<std::string> next() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !lines_.empty() || ended_; });
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;  // guarded by mu_
  bool ended_ = false;             // guarded by mu_
};

class StdioHost : public CommandHost {
 public:
  StdioHost(std::shared_ptr<Service> service, Dialogs& dialogs, std::optional<std::filesystem::path> downloads)
      : service_(std::move(service)), dialogs_(dialogs), downloads_(std::move(downloads)) {}
  std::shared_ptr<Service> service() override { return service_; }
  PendingSignIn& pending_sign_in() override { return pending_; }
  std::optional<std::filesystem::path> downloads_folder() const override { return downloads_; }
  std::optional<std::filesystem::path> ask_save_path(const std::string& name,
                                                     const std::optional<std::filesystem::path>& folder) override {
    return dialogs_.ask(name, folder);
  }

 private:
  std::shared_ptr<Service> service_;
  PendingSignIn pending_;
  Dialogs& dialogs_;
  std::optional<std::filesystem::path> downloads_;
};

constexpr int start_failed = 101;

class StdioWindow : public CommandWindow {};

struct Request {
  std::string id = "null";  // JSON text, echoed as given
  std::string cmd;
  std::string args;
  std::string refused;  // why the line is no call
};

Request read_request(const Json& value) {
  Request request;
  if (!value.is_object()) {
    request.refused = "The line is not a JSON object.";
    return request;
  }
  if (value.contains("id")) request.id = json_compact(value["id"]);
  if (!value.contains("cmd") || !value["cmd"].is_string()) {
    request.refused = "The line has no command name in \"cmd\".";
    return request;
  }
  request.cmd = value["cmd"].get<std::string>();
  request.args = value.contains("args") ? json_compact(value["args"]) : "{}";
  return request;
}

// The top-level "id" of a line refused before it could be read whole (not
// JSON, torn or nested too deeply), as far as the line can be read, so that
// its caller still gets its answer; the last one read counts, as in a whole
// line. Composite ids are kept within the readers' depth.
class IdReader : public nlohmann::json_sax<Json> {
 public:
  std::optional<Json> id;

  bool null() override { return value(nullptr); }
  bool boolean(bool v) override { return value(v); }
  bool number_integer(number_integer_t v) override { return value(v); }
  bool number_unsigned(number_unsigned_t v) override { return value(v); }
  bool number_float(number_float_t v, const string_t&) override { return value(v); }
  bool string(string_t& v) override { return value(v); }
  bool binary(binary_t&) override { return value(nullptr); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) in_id_ = k == "id";
    else if (!building_.empty()) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool value(Json v) {
    if (!building_.empty()) add(std::move(v));
    else if (depth_ == 1 && in_id_) id = std::move(v);
    if (depth_ == 1) in_id_ = false;
    return true;
  }
  bool open(Json v) {
    if ((depth_ == 1 && in_id_) || !building_.empty()) building_.push_back({std::move(v), key_});
    if (depth_ == 1) in_id_ = false;
    if (building_.size() > json_max_depth) building_.clear();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (building_.empty()) return true;
    auto [done, under] = std::move(building_.back());
    building_.pop_back();
    if (building_.empty()) id = std::move(done);
    else add(std::move(done), under);
    return true;
  }
  void add(Json v) { add(std::move(v), key_); }
  void add(Json v, const std::string& under) {
    Json& into = building_.back().first;
    if (into.is_object()) into[under] = std::move(v);
    else into.push_back(std::move(v));
  }

  std::size_t depth_ = 0;
  bool in_id_ = false;
  // The composite id being read, outermost first, each part with the key
  // it goes under in the part around it.
  std::vector<std::pair<Json, std::string>> building_;
  std::string key_;
};

std::string readable_id(const std::string& line) {
  IdReader reader;
  try {
    (void)Json::sax_parse(line, &reader);
  } catch (const std::exception&) {
  }
  return reader.id ? json_compact(*reader.id) : "null";
}

struct Options {
  std::optional<std::filesystem::path> downloads;
};

Result<Options> read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--downloads") == 0 && i + 1 < argc) options.downloads = argv[++i];
    else return fail(std::string("Unknown option: ") + argv[i]);
  }
  return options;
}

int run(int argc, char** argv) {
  // Never destroyed: it outlives the service's threads, which may still
  // notify, and freeing a lent text at exit would write into bytes the
  // reader may not have read yet.
  static Output& out = *new Output;
  static Dialogs dialogs(out);
  Outstanding outstanding;
  auto options = read_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().c_str());
    return 2;
  }
  ::signal(SIGXFSZ, SIG_IGN);
  // A pipe of a megabyte: a long answer (a list of thousands of messages
  // is megabytes) goes out in a few writes, not one per 64 KiB that the
  // reader takes. Where standard output is no pipe, or the system
  // refuses, nothing changes.
  (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
  // The same for the input: a long call goes in at one write. Reading it
  // needs nothing of the output, whose lock a long answer may hold.
  (void)::fcntl(STDIN_FILENO, F_SETPIPE_SZ, 1 << 20);
  std::cin.tie(nullptr);
  // Never destroyed: its reader may outlive run().
  static Input& input = *new Input;
  if (auto reading = input.start(); !reading) {
    std::fprintf(stderr, "The input could not be read: %s\n", reading.error().c_str());
    return start_failed;
  }
  // The runtime's threads start before the service's: the first call never
  // starts them, and a runtime that cannot start ends the program here.
  try {
    (void)command_runtime();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "The commands could not start: %s\n", e.what());
    return start_failed;
  }
  auto folder = app_data_folder_path();
  if (!folder) {
    std::fprintf(stderr, "%s\n", folder.error().c_str());
    return start_failed;
  }
  auto service = service_open(*folder, [](const Json& change) {
    out.line("{\"event\":\"mail://changed\",\"payload\":" + json_compact(change) + "}");
  });
  if (!service) {
    std::fprintf(stderr, "%s\n", service.error().c_str());
    return start_failed;
  }
  StdioHost host(std::move(*service), dialogs, options->downloads);
  StdioWindow window;

  while (std::optional<std::string> next = input.next()) {
    std::string& line = *next;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Result<Json> parsed = json_parse(line);
    if (!parsed) {
      out.line("{\"id\":" + readable_id(line) + ",\"err\":" + json_quote("The line is not JSON: " + parsed.error()) +
               "}");
      continue;
    }
    Json value = std::move(*parsed);
    if (dialogs.answer(value)) continue;
    Request request = read_request(value);
    if (!request.refused.empty()) {
      out.line("{\"id\":" + request.id + ",\"err\":" + json_quote(request.refused) + "}");
      continue;
    }
    outstanding.add();
    Responder responder([&outstanding, id = request.id](bool ok, std::string json) {
      out.answer(id, ok, std::move(json));
      outstanding.done();
    });
    CommandCall call{std::move(request.cmd), std::move(request.args), std::move(responder), window, host};
    if (!invoke_dispatch(call)) call.responder.reject(command_not_found(call.name));
  }
  dialogs.close();
  outstanding.wait_all();
  host.runtime().shutdown(std::chrono::milliseconds(0));
  return 0;
}

}  // namespace
}  // namespace pelgo

int main(int argc, char** argv) {
  pelgo::keep_freed_memory_for_reuse();
  return pelgo::run(argc, argv);
}

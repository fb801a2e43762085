/*
 * Starts child programs for tests, stops and reaps them, and finds loopback ports for servers to
 * use. Process and run_command() both go through spawn(): the first keeps the pid and sends output
 * to a log, the second reads the output through a pipe until it ends. In Process, a pid_ of -1
 * means there is no child left to signal or reap, and running(), wait() and stop() all depend on
 * that. free_port() reserves a port before a server starts, and wait_for_port() polls until
 * something accepts there.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace pelgo::testing {

namespace {

// Going through a map leaves one entry per name, so a value in `extra` replaces the inherited one
// instead of standing beside it. Entries without '=' are dropped.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// The pointers lead into the strings' own storage, so `strings` must outlive the result and stay
// unchanged until exec. The closing nullptr ends the list for execvpe.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// An exit code is passed through, and a signal becomes 128 plus its number: exit(3) gives 3,
// SIGKILL (9) gives 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Forks and execs; the child's stdout and stderr go to out_fd.
pid_t spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
            const std::filesystem::path& cwd, int out_fd, bool group) {
  // All lists are built before fork(), so the child has no need to allocate: another thread may
  // have held the heap lock at the moment of the fork.
  auto envs = merged_environment(env);
  auto argp = pointers(argv);
  auto envp = pointers(envs);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // The child leads a new group whose id is its own pid, which is what lets stop() signal the
    // group as -pid.
    if (group) setpgid(0, 0);
    const int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, 0);
    // dup2() copies do not carry close-on-exec, so 1 and 2 survive the exec while the original
    // out_fd, opened with O_CLOEXEC, closes.
    dup2(out_fd, 1);
    dup2(out_fd, 2);
    // _exit() skips the atexit handlers and stdio buffers copied from the parent. The parent sees
    // 126 for a bad folder and 127 for a command that could not be run; fork() itself has
    // succeeded by then, so neither one throws.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execvpe(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

Process::Process(ProcessOptions options) : group_(options.new_process_group) {
  if (options.argv.empty()) throw std::runtime_error("no command");
  const std::string log = options.log.empty() ? std::string("/dev/null") : options.log.string();
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + log);
  pid_ = spawn(options.argv, options.env, options.cwd, fd, group_);
  close(fd);
}

// The source is left with pid_ -1, so its destructor does not stop the child that now belongs
// here.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), group_(other.group_), status_(other.status_) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    group_ = other.group_;
    status_ = other.status_;
  }
  return *this;
}

Process::~Process() { stop(); }

// Also reaps: once the child has ended, its status is saved and pid_ is cleared, so a later wait()
// returns the saved status without asking the kernel again.
bool Process::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = decode_status(status);
    pid_ = -1;
    return false;
  }
  return r == 0;
}

int Process::wait() {
  if (pid_ <= 0) return status_;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = decode_status(status);
  pid_ = -1;
  return status_;
}

void Process::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  // Worked out before the polling below, because running() sets pid_ to -1 as soon as it reaps the
  // child.
  const pid_t target = group_ ? -pid_ : pid_;
  kill(target, SIGTERM);
  if (!wait_until([&] { return !running(); }, grace)) {
    kill(target, SIGKILL);
    if (pid_ > 0) wait();
  }
  // Whatever else the group left behind goes too.
  if (group_) kill(target, SIGKILL);
}

int run_command(const std::vector<std::string>& argv, std::string* output,
                const std::map<std::string, std::string>& env) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid;
  try {
    pid = spawn(argv, env, {}, fds[1], false);
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  // The parent must close its write end, or read() would never report the end of the output.
  close(fds[1]);
  std::string out;
  char buf[4096];
  // The output is drained before waitpid(), because a child that fills the pipe blocks until
  // someone reads and would never exit.
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = std::move(out);
  return decode_status(status);
}

namespace {
// Whether a fresh socket can bind (or connect) to 127.0.0.1:port.
template <class Op>
bool try_loopback(std::uint16_t port, Op op) {
  // ::bind and ::connect take the same arguments, so one helper serves both port_is_free() and
  // port_accepts(). The socket is closed either way; only the answer is kept.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = op(fd, reinterpret_cast<sockaddr*>(&addr), socklen_t{sizeof addr}) == 0;
  close(fd);
  return ok;
}

bool port_is_free(std::uint16_t port) { return try_loopback(port, ::bind); }
}  // namespace

std::uint16_t free_port() {
  // Ports come from 10000..29999, below the kernel's range for outgoing
  // and port-0 sockets, so nothing else on the machine takes one between
  // our check and the server's bind. Test binaries running side by side
  // reserve each port they hand out with a lock file held until they exit,
  // so two of them never hand out the same one.
  constexpr unsigned first = 10000, count = 20000;
  static const std::filesystem::path locks = std::filesystem::temp_directory_path() / "pelgo-test-ports";
  // The pid picks the starting point so that binaries running side by side begin apart: pid 1
  // starts at offset 15761 (port 25761), pid 2 at 4226 (port 14226).
  static std::atomic<unsigned> next{static_cast<unsigned>(getpid()) * 2654435761u % count};
  std::error_code ignored;
  std::filesystem::create_directories(locks, ignored);
  for (unsigned attempt = 0; attempt < count; ++attempt) {
    const auto port = static_cast<std::uint16_t>(first + next.fetch_add(1) % count);
    const std::string lock = (locks / std::to_string(port)).string();
    const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    // flock() belongs to the open file, not the process, so a port this process already handed out
    // is refused here too. O_CLOEXEC keeps started servers from inheriting the lock.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      continue;
    }
    // The descriptor stays open (and the port reserved) for the process's life.
    if (port_is_free(port)) return port;
    close(fd);
  }
  throw std::runtime_error("no free port");
}

// A successful check is a real connection, closed at once, so the server sees a client that comes
// and says nothing.
bool port_accepts(std::uint16_t port) { return try_loopback(port, ::connect); }

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout) {
  return wait_until([&] { return port_accepts(port); }, timeout);
}

}  // namespace pelgo::testing

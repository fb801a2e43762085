/*
 * Answers each HTTP connection on loopback with one fixed response, or holds it open, on a single
 * background thread. The constructor listens and starts serve(), which takes one connection at a
 * time, reads the request, records it under mu_ and then acts by mode. The destructor sets stop_
 * and joins the thread before closing the listener.
 */
#include "support/scripted_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace pelgo::testing {

namespace {

// Head and, by its Content-Length, body of one request.
std::string read_request(int fd) {
  // Returns whatever has arrived if the client closes or sends nothing for 5 seconds, so a
  // recorded request may be incomplete.
  std::string buf;
  char chunk[4096];
  for (;;) {
    const std::size_t head_end = buf.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t length = 0;
      const std::size_t at = buf.find("Content-Length: ");
      // The 16 skips "Content-Length: " itself. The position check ignores the same words in a
      // body. With head_end at 60 and a length of 5, the request is complete at 60 + 4 + 5 = 69
      // bytes.
      if (at != std::string::npos && at < head_end) length = std::stoul(buf.substr(at + 16));
      if (buf.size() >= head_end + 4 + length) return buf;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return buf;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return buf;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

ScriptedHttpServer::ScriptedHttpServer(std::string response, Mode mode)
    : response_(std::move(response)), mode_(mode) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is 0, so the system picks one and getsockname() reads it back.
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("the scripted HTTP server could not listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

std::vector<std::string> ScriptedHttpServer::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string ScriptedHttpServer::json_answer(const std::string& body, int status) {
  return "HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void ScriptedHttpServer::serve() {
  // Sockets kept open in the silent and head_only modes; closing one would show the client an end
  // instead of a stall.
  std::vector<int> held;
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The short time-out is what lets the loop notice stop_ when nobody connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const std::string request = read_request(fd);
    {
      // Recorded before anything is sent, so a test that has its answer also finds its request in
      // requests().
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    if (mode_ != Mode::silent) {
      std::string_view out = response_;
      while (!out.empty()) {
        // send() may take only part of the response. MSG_NOSIGNAL turns a vanished client into an
        // error instead of a SIGPIPE that would end the test binary.
        const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        out.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    if (mode_ == Mode::answer) {
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    } else {
      held.push_back(fd);
    }
  }
  for (const int fd : held) ::close(fd);
}

}  // namespace pelgo::testing

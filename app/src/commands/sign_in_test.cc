#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "commands/test_host.h"
#include "support/process.h"
#include "util/json.h"

namespace pelgo {
namespace {

using testing::Answer;
using testing::call;
using testing::TestHost;
using testing::wait;

// A browser's GET to the listener, read to the end of the result page;
// 0 when the page came. (A plain socket: 65 curl processes are slow.)
int browse(std::uint16_t port, const std::string& query) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string page;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET /?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) page.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  return page.starts_with("HTTP/1.1 200") ? 0 : 1;
}

// One worker thread runs the tasks in the order they were started, so each
// wait has taken its listener before the next begin runs.
TEST(SignIn, ParkedWaitsStarveNothingAndAnswerInTheOrderTheyFinish) {
  TestHost host({.workers = 1});
  constexpr int parked = 64;
  std::vector<std::uint16_t> ports;
  std::vector<std::future<Answer>> waits;
  for (int i = 0; i <= parked; ++i) {
    auto begun = call(host, "begin_sign_in");
    Answer port = wait(begun);
    ASSERT_TRUE(port.ok) << port.json;
    ports.push_back(Json::parse(port.json).get<std::uint16_t>());
    waits.push_back(call(host, "await_sign_in"));
  }
  // The last wait's browser comes first, and its wait answers first.
  ASSERT_EQ(browse(ports[parked], "code=last&state=s"), 0);
  Answer last = wait(waits[parked]);
  EXPECT_TRUE(last.ok);
  EXPECT_EQ(last.json, R"({"code":"last","state":"s","error":null})");
  for (int i = 0; i < parked; ++i)
    EXPECT_EQ(waits[i].wait_for(std::chrono::seconds(0)), std::future_status::timeout) << i;

  std::vector<std::future<int>> browsers;
  for (int i = 0; i < parked; ++i)
    browsers.push_back(std::async(std::launch::async, [&, i] { return browse(ports[i], "code=" + std::to_string(i)); }));
  for (auto& browser : browsers) EXPECT_EQ(browser.get(), 0);
  for (int i = 0; i < parked; ++i) {
    Answer got = wait(waits[i]);
    EXPECT_EQ(got.json, R"({"code":")" + std::to_string(i) + R"(","state":null,"error":null})");
  }
}

}  // namespace
}  // namespace pelgo

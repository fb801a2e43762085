#include "app_lib/browser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelgo {
namespace {

using ::testing::StartsWith;
using testing::ScopedEnv;
using namespace std::chrono_literals;

const std::string refused = "Only web addresses can be opened from here.";

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A stand-in xdg-open first on PATH that writes its arguments, one a line
// after their count, to a file.
class FakeXdgOpen {
 public:
  // The system folders stay on PATH because the script itself needs mv.
  FakeXdgOpen() : path_("PATH", dir_.path().string() + ":/usr/bin:/bin") {
    const auto script = dir_ / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nout=\"" << (dir_ / "args").string()
                          << "\"\n{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$out.tmp\"\n"
                          << "mv \"$out.tmp\" \"$out\"\n";
    // Without the execute permission posix_spawnp could not start the script.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }

  // The arguments of the last run, once it has written them.
  std::string arguments() {
    const auto file = dir_ / "args";
    testing::wait_until([&] { return std::filesystem::exists(file); }, 10s);
    // If the wait ran out there is no file, the text read is empty and the caller's comparison
    // fails.
    std::string out = read(file);
    // Removed so that the next call waits for a new run instead of reading the old arguments
    // again.
    std::filesystem::remove(file);
    return out;
  }

 private:
  // Declared before path_, whose initial value is built from it; destruction runs in reverse, so
  // PATH is restored before the folder goes.
  testing::TempDir dir_;
  ScopedEnv path_;
};

TEST(OpenInDefaultBrowser, HandsTheTrimmedAddressOverAsOneArgument) {
  FakeXdgOpen xdg;
  struct Case {
    std::string in, passed;
  };
  // The first address would run commands or be split if a shell saw it. The second loses its outer
  // white space, including the no-break space C2 A0, but keeps its upper-case scheme and the two
  // bytes of its last letter.
  const Case cases[] = {
      {"https://example.test/a?b=1&c=$(touch${IFS}x);d`id`|e", "https://example.test/a?b=1&c=$(touch${IFS}x);d`id`|e"},
      {"  \xc2\xa0HTTP://Example.test/\xc3\xa9\t\n", "HTTP://Example.test/\xc3\xa9"},
      {"http://127.0.0.1:5000/?code='x'\"y\"", "http://127.0.0.1:5000/?code='x'\"y\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    ASSERT_TRUE(open_in_default_browser(c.in));
    EXPECT_EQ(xdg.arguments(), "1\n" + c.passed + "\n");
  }
}

TEST(OpenInDefaultBrowser, RefusesWhatIsNotAPlainWebAddress) {
  // With the fake in place, an address accepted by mistake would not open a real browser.
  FakeXdgOpen xdg;
  const std::string cases[] = {
      "file:///etc/passwd",
      "javascript:alert(1)",
      "mailto:someone@example.test",
      "-https://example.test",
      "httpx://example.test",
      "https:/example.test",
      "",
      "https://example.test/a b",              // a space inside
      "https://example.test/\x01",             // C0 control
      "https://example.test/\x7f",             // DEL
      "https://example.test/\xc2\x85x",        // C1 control (NEXT LINE) inside
      "https://example.test/\xc2\x9f",         // C1 control at the end
      "https://example.test/\xff",             // not UTF-8
      "https://example.test/\na",
  };
  for (const std::string& url : cases) {
    SCOPED_TRACE(url);
    auto r = open_in_default_browser(url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), refused);
  }
}

// The real xdg-open, outside any desktop, hands the address to $BROWSER.
TEST(OpenInDefaultBrowser, ReachesTheBrowserThroughXdgOpen) {
  testing::TempDir dir;
  const auto script = dir / "browser";
  const auto args = dir / "args";
  // The count comes first, so an address split on the way would show as something other than 1.
  std::ofstream(script) << "#!/bin/sh\n{ echo \"$#\"; printf '%s\\n' \"$@\"; } > \"" << args.string() << ".tmp\"\n"
                        << "mv \"" << args.string() << ".tmp\" \"" << args.string() << "\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ScopedEnv browser("BROWSER", script.string());
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  ScopedEnv session("DESKTOP_SESSION", std::nullopt);
  const std::string url = "https://example.test/a?b=1&c=$(id);d`id`|e";
  ASSERT_TRUE(open_in_default_browser(url));
  ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(args); }, 10s));
  EXPECT_EQ(read(args), "1\n" + url + "\n");
}

TEST(OpenInDefaultBrowser, SaysWhenTheOpenerCannotStart) {
  testing::TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  auto r = open_in_default_browser("https://example.test/");
  ASSERT_FALSE(r);
  // posix_spawnp returns ENOENT as its result, and this is the text strerror gives for it.
  EXPECT_EQ(r.error(), "Could not open the browser: No such file or directory");
}

}  // namespace
}  // namespace pelgo

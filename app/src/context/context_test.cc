/*
 * Tests the context and what is served from it, mostly on a small fixture folder, and the real
 * embedded web files and the generator that writes such tables. Where it can, it takes the
 * expected values from other tools: openssl for script hashes, brotli for decompression and find
 * for the list of files, so a mistake in the program's own code is not repeated in the check. The
 * generator tests run the program itself on temporary folders and read the table it writes, so
 * they need no compiled table.
 */
#include "context/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "support/process.h"
#include "util/codec.h"
#include "util/json.h"
#include "support/temp_dir.h"

namespace pelgo {
// Declared in pelgo and outside the unnamed namespace below, so that it names a function with
// external linkage defined elsewhere.
EmbeddedFiles fixture_web_files();
}

namespace fs = std::filesystem;
using pelgo::testing::run_command;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A file that cannot be opened gives an empty string, not a failure, so a comparison with empty
// text would not notice it.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so a command run next sees the whole
  // file.
  std::ofstream(p, std::ios::binary) << text;
}

// Empty pieces are kept: "a\n" split at "\n" gives "a" and "", and an empty text gives one empty
// piece. `sep` must not be empty, or `start` would never move and the loop would not end.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == s.npos ? s.npos : at - start));
    if (at == s.npos) return out;
    start = at + sep.size();
  }
}

// The hash as another tool computes it.
std::string openssl_hash(const fs::path& file) {
  std::string out;
  // The path goes in as $0, so the shell does not parse its characters. A SHA-256 hash has 32
  // bytes, which is 44 characters in base64, short enough for one line; only the final newline has
  // to be removed.
  EXPECT_EQ(run_command({"sh", "-c", "openssl dgst -sha256 -binary \"$0\" | base64", file.string()}, &out), 0);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return "'sha256-" + out + "'";
}

// Every file a web folder should embed, found without the generator's code.
std::set<std::string> files_on_disk(const fs::path& root) {
  // -prune drops hidden names and node_modules at any depth, but "tests" only at the top, because
  // -path compares the whole "./tests". Without -mindepth 1 the starting folder "." would itself
  // match '.*' and nothing would be listed.
  std::string out;
  EXPECT_EQ(run_command({"sh", "-c",
                         "cd \"$0\" && find . -mindepth 1 \\( -name node_modules -o -name '.*' -o -path ./tests \\) "
                         "-prune -o -type f -print",
                         root.string()},
                        &out),
            0);
  std::set<std::string> keys;
  // find prints "./shell/theme.css", and dropping the dot gives the table's key
  // "/shell/theme.css". The length test skips the empty piece after the last newline.
  for (auto& line : split(out, "\n"))
    if (line.size() > 2) keys.insert(line.substr(1));
  return keys;
}

pelgo::ApplicationContext fixture_context() {
  auto c = pelgo::generate_context(pelgo::fixture_web_files());
  // EXPECT and not ASSERT, because ASSERT returns without a value and so works only in functions
  // that return void.
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

TEST(SipHash, MatchesTheReferenceVectors) {
  // Key 00..0f, message 00..(n-1), from the authors' reference vectors.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  // Fifteen bytes make one full 8-byte block and a tail of seven, while the empty message has no
  // full block, so both ways through the hash are covered.
  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen += static_cast<char>(i);
  EXPECT_EQ(pelgo::siphash_64(2, 4, k0, k1, ""), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(pelgo::siphash_64(2, 4, k0, k1, fifteen), 0xa129ca6149be45e5ULL);
  const auto wide = pelgo::siphash_128(2, 4, k0, k1, "");
  EXPECT_EQ(wide.first, 0xe6a825ba047f81a3ULL);
  EXPECT_EQ(wide.second, 0x930255c71472f66dULL);
}

TEST(ServeFile, AnswersInTheLookupOrder) {
  const auto context = fixture_context();
  struct Case {
    std::string_view request, key, type;
    bool policy;
  };
  const Case cases[] = {
      {"/", "/index.html", "text/html", true},
      {"", "/index.html", "text/html", true},
      {"/main.js", "/main.js", "text/javascript", false},
      {"/main.js/", "/main.js", "text/javascript", false},      // one trailing slash dropped
      {"/main", "/index.html", "text/html", true},              // no "/main.html"
      {"/index", "/index.html", "text/html", true},             // the ".html" fallback
      {"/shell/", "/index.html", "text/html", true},            // a folder without a page
      {"/shell/theme.css", "/shell/theme.css", "text/css", false},
      {"/nothing/here.js", "/index.html", "text/html", true},
      {"/fonts/caveat%2Dlatin.woff2", "/fonts/caveat-latin.woff2", "font/woff2", false},
      {"/fonts/caveat%2dlatin.woff2", "/fonts/caveat-latin.woff2", "font/woff2", false},
      {"/%6Dain.js", "/main.js", "text/javascript", false},
      {"/fonts/OFL.txt", "/fonts/OFL.txt", "text/plain", false},
      {"/main.js//", "/index.html", "text/html", true},         // only one slash goes
      {"/%", "/index.html", "text/html", true},                 // a broken escape stays as it is
  };
  // For each request this checks the key after the fallbacks, the type, whether there is a policy,
  // and the bytes. The trace names the request when a check fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.request));
    auto served = pelgo::serve_file(context, c.request);
    ASSERT_TRUE(served.has_value()) << served.error();
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->content_type, c.type);
    EXPECT_EQ(served->policy.has_value(), c.policy);
    // The leading "/" must go: joining a path with an absolute one would discard the fixture
    // folder.
    EXPECT_EQ(served->bytes, read(fs::path(PELGO_FIXTURE_WEB_DIR) / c.key.substr(1)));
  }
}

TEST(ServeFile, ThePagePolicyCarriesEveryScriptHash) {
  const auto context = fixture_context();
  auto page = pelgo::serve_file(context, "/");
  ASSERT_TRUE(page.has_value());
  const auto directives = split(*page->policy, "; ");
  ASSERT_EQ(directives.size(), 7u);
  EXPECT_EQ(directives[0], "default-src 'self'");
  EXPECT_EQ(directives[2], "style-src 'self' 'unsafe-inline'");
  EXPECT_EQ(directives[3], "img-src 'self' data: blob: https: http:");
  EXPECT_EQ(directives[4], "font-src 'self' data:");
  EXPECT_EQ(directives[5], "frame-src 'self' about: data:");
  EXPECT_EQ(directives[6], "connect-src 'self' ipc:");

  const fs::path web = PELGO_FIXTURE_WEB_DIR;
  const std::set<std::string> expected = {openssl_hash(web / "main.js"), openssl_hash(web / "shell/titlebar.js")};
  auto words = split(directives[1], " ");
  // Stops the test before words[1] and begin() + 2 could reach past the end.
  ASSERT_GE(words.size(), 2u);
  EXPECT_EQ(words[0], "script-src");
  EXPECT_EQ(words[1], "'self'");
  // A set ignores the order of the hashes but also hides repeats, so the count below, 2 + 2 = 4
  // words here, makes sure that none is listed twice.
  EXPECT_EQ(std::set<std::string>(words.begin() + 2, words.end()), expected);
  EXPECT_EQ(words.size(), 2 + expected.size());
  // The context's own policy must still be without hashes after a page was served.
  EXPECT_EQ(context.policy, "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                            "img-src 'self' data: blob: https: http:; font-src 'self' data:; "
                            "frame-src 'self' about: data:; connect-src 'self' ipc:");
}

// The page's names of the files vendor/web/embed.json brings beside web/.
std::map<std::string, fs::path> vendor_files() {
  const fs::path vendor = PELGO_VENDOR_WEB_DIR;
  auto manifest = pelgo::json_parse_strict(read(vendor / "embed.json"));
  EXPECT_TRUE(manifest.has_value());
  std::map<std::string, fs::path> files;
  // If the manifest does not parse, the map stays empty and the caller's ASSERT on "/purify.js"
  // stops the test.
  if (manifest.has_value())
    for (const auto& [key, file] : manifest->items()) files["/" + key] = vendor / file.get<std::string>();
  return files;
}

// The real web folder, checked with tools nobody here wrote: Debian's brotli
// decodes every stream to the file's bytes, openssl gives every hash, and the
// table holds exactly the files under web/ but its tests, and the vendored
// scripts with their licences.
TEST(EmbeddedWeb, MatchesTheWebFolder) {
  const fs::path web = PELGO_WEB_DIR;
  const auto vendor = vendor_files();
  ASSERT_TRUE(vendor.contains("/purify.js"));
  ASSERT_TRUE(vendor.contains("/purify.LICENSE.txt"));
  const auto source = [&](const std::string& key) {
    const auto it = vendor.find(key);
    return it != vendor.end() ? it->second : web / key.substr(1);
  };
  const auto files = pelgo::embedded_web_files();
  pelgo::testing::TempDir tmp;
  std::set<std::string> keys;
  std::set<std::string> hashes(files.script_hashes.begin(), files.script_hashes.end());
  std::size_t scripts = 0;
  for (const auto& entry : files.files.entries) {
    const std::string key(entry.key);
    SCOPED_TRACE(key);
    keys.insert(key);
    // Must be this very entry, not one equal to it: with a key held twice, one of the two would
    // fail here.
    EXPECT_EQ(files.files.find(key), &entry);
    write(tmp / "stream.br", entry.brotli);
    std::string decoded;
    ASSERT_EQ(run_command({"sh", "-c", "brotli -d -c \"$0\"", (tmp / "stream.br").string()}, &decoded), 0);
    // Compared inside EXPECT_TRUE so that a failure does not print two whole files.
    EXPECT_TRUE(decoded == read(source(key))) << "brotli decodes to other bytes";
    auto ours = pelgo::embedded_file_bytes(entry);
    ASSERT_TRUE(ours.has_value());
    EXPECT_TRUE(*ours == decoded);
    if (key.ends_with(".js")) {
      ++scripts;
      EXPECT_TRUE(hashes.contains(openssl_hash(source(key))));
    }
  }
  auto expected = files_on_disk(web);
  // insert reports false when the key is already there, which catches a vendored name that web/
  // holds as well.
  for (const auto& [key, file] : vendor) EXPECT_TRUE(expected.insert(key).second) << key << " is also in web/";
  EXPECT_EQ(keys, expected) << "rebuild: the table does not follow web/ and vendor/web";
  // Counts the list itself and not the set made from it, so two scripts with the same bytes still
  // need two hashes.
  EXPECT_EQ(files.script_hashes.size(), scripts);
  for (const auto& key : keys) EXPECT_THAT(key, Not(HasSubstr("/tests/")));
  EXPECT_EQ(files.files.find("/tests/account.test.js"), nullptr);
}

TEST(EmbeddedWeb, LookupMissesNamesOutsideTheTable) {
  const auto files = pelgo::fixture_web_files();
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of each literal. Without it "/index.html\0x" would end at its
  // zero byte and become "/index.html", a name that is in the table.
  for (std::string_view name : {""sv, "/"sv, "main.js"sv, "/main.j"sv, "/main.js "sv, "/MAIN.JS"sv, "/index.html\0x"sv})
    EXPECT_EQ(files.files.find(name), nullptr) << name;
  ASSERT_NE(files.pages.find("/index.html"), nullptr);
  // A page without hashes of its own still has an entry, while a script has none at all.
  EXPECT_TRUE(files.pages.find("/index.html")->hashes.empty());
  EXPECT_EQ(files.pages.find("/main.js"), nullptr);
}

// The generator itself, on a folder of our own: what it leaves out, and that
// each change of the folder changes its output while no change leaves the
// file untouched.
TEST(Generator, FollowsTheFolderAndSkipsTests) {
  pelgo::testing::TempDir tmp;
  const fs::path web = tmp / "web";
  write(web / "index.html", "<!doctype html>");
  write(web / "a.js", "1;");
  write(web / "tests/skip.js", "no");
  write(web / "node_modules/pkg/index.js", "no");
  write(web / "shell/node_modules/x.js", "no");
  write(web / "shell/tests/kept.js", "yes");  // only the top folder's tests are left out
  write(web / ".hidden.js.swp", "no");
  const fs::path out = tmp / "table.cc";
  auto generate = [&] {
    std::string log;
    EXPECT_EQ(run_command({PELGO_CONTEXT_GEN, "web", out.string(), "table", web.string()}, &log), 0) << log;
    return read(out);
  };
  const std::string first = generate();
  EXPECT_THAT(first, HasSubstr("\"/a.js\""));
  EXPECT_THAT(first, HasSubstr("\"/shell/tests/kept.js\""));
  for (auto left_out : {"skip.js", "node_modules", "swp"}) EXPECT_THAT(first, Not(HasSubstr(left_out)));

  // Taken between two runs on the same folder: equal times show that the second run did not write
  // the file, so a build that goes by file times has nothing to redo.
  const auto stamp = fs::last_write_time(out);
  EXPECT_EQ(generate(), first);
  EXPECT_EQ(fs::last_write_time(out), stamp) << "an unchanged folder rewrote the table";

  // The new text is as long as the old one, so a check of sizes alone would miss the change.
  write(web / "a.js", "2;");
  const std::string changed = generate();
  EXPECT_NE(changed, first);
  write(web / "b.css", "p{}");
  EXPECT_THAT(generate(), HasSubstr("\"/b.css\""));
  fs::remove(web / "a.js");
  EXPECT_THAT(generate(), Not(HasSubstr("\"/a.js\"")));
}

TEST(Generator, TakesNamedFilesBesideTheFolder) {
  pelgo::testing::TempDir tmp;
  const fs::path web = tmp / "web";
  write(web / "index.html", "<!doctype html>");
  write(tmp / "lib/dist/lib.js", "var lib;");
  const fs::path out = tmp / "table.cc";
  // Returns the exit code instead of checking it, since some of the runs below have to fail.
  const auto run = [&](std::vector<std::string> extra, std::string* log) {
    std::vector<std::string> args = {PELGO_CONTEXT_GEN, "web", out.string(), "table", web.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_command(args, log);
  };
  std::string log;
  // The argument has the form key=path. The table must use the key, "/lib.js", and hold nothing of
  // the source path, hence the check for "dist" below.
  ASSERT_EQ(run({"lib.js=" + (tmp / "lib/dist/lib.js").string()}, &log), 0) << log;
  const std::string table = read(out);
  EXPECT_THAT(table, HasSubstr("\"/lib.js\""));
  EXPECT_THAT(table, Not(HasSubstr("dist")));
  EXPECT_THAT(table, HasSubstr(pelgo::base64_encode(pelgo::sha256("var lib;")))) << "a named script has its hash";

  EXPECT_NE(run({"index.html=" + (tmp / "lib/dist/lib.js").string()}, &log), 0) << "a name the folder holds";
  EXPECT_THAT(log, HasSubstr("/index.html is named twice"));
  EXPECT_NE(run({"gone.js=" + (tmp / "gone.js").string()}, &log), 0);
  EXPECT_THAT(log, HasSubstr("cannot read"));
}

TEST(Permissions, OnlyTheTableForTheMainWindowAndOurOrigin) {
  const auto context = fixture_context();
  const std::string own = "pelgo://localhost";
  struct Case {
    std::string_view command, label, origin;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:window|start_dragging", "main", own, true},
      {"plugin:updater|check", "main", own, true},
      {"plugin:app|version", "main", own, true},
      {"plugin:window|set_size", "main", own, false},
      {"plugin:window|start_dragging", "other", own, false},
      {"plugin:updater|check", "main", "https://example.com", false},
      {"plugin:window|start_dragging", "main", "pelgo://localhost.example.com", false},
      {"plugin:window|", "main", own, false},
      {"plugin:", "main", own, false},
      {"mail_list", "other", "https://example.com", true},  // the program's handler decides
      {"Plugin:window|set_size", "main", own, true},       // no prefix, byte for byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " from " + std::string(c.label) + " at " + std::string(c.origin));
    const auto status = pelgo::check_permission(context, c.command, c.label, c.origin);
    EXPECT_EQ(status.has_value(), c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(status.error(), "Command " + std::string(c.command) + " not allowed by ACL");
    }
  }
  EXPECT_EQ(context.permissions.size(), 108u);
}

TEST(Context, HoldsTheIdentityWindowAndUpdater) {
  const auto c = fixture_context();
  EXPECT_EQ(c.product_name, "PelgoMail");
  // The expected version is written out here and twice more below, so a new PELGO_VERSION means
  // changing these checks.
  EXPECT_EQ(c.version_text, "0.8.0");
  EXPECT_EQ(c.version.minor, 8u);
  EXPECT_EQ(c.identifier, "com.pelgoworks.mail");
  EXPECT_EQ(c.package.version, "0.8.0");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.title, "Mail");
  EXPECT_EQ(c.window.url, "index.html");
  EXPECT_EQ(c.window.width, 1440);
  EXPECT_EQ(c.window.height, 940);
  EXPECT_EQ(c.window.min_width, 900);
  EXPECT_EQ(c.window.min_height, 600);
  EXPECT_FALSE(c.window.max_width || c.window.max_height || c.window.x || c.window.y);
  EXPECT_TRUE(c.window.decorations);
  EXPECT_FALSE(c.window.maximized || c.window.center || c.window.fullscreen);
  EXPECT_EQ(c.updater.endpoints,
            std::vector<std::string>{"https://pelgoworks.com/updates/mail/{{target}}/{{arch}}/{{current_version}}"});
  EXPECT_EQ(c.updater.install_mode, "passive");
  EXPECT_EQ(c.local_origin, "pelgo://localhost");
  ASSERT_FALSE(c.page_scripts.empty());
  // The placeholder must still be in the first script, since the context keeps the text as it is.
  EXPECT_THAT(std::string(c.page_scripts[0]), HasSubstr("@PELGO_LOAD_TOKEN@"));
  // Each icon a PNG whose header names the side its key gives.
  std::vector<std::string> sides;
  for (const auto& [side, png] : c.icons) {
    sides.emplace_back(side);
    // A PNG starts with an 8-byte signature, a 4-byte length and the 4-byte name IHDR, so the
    // width is at 16 and the height at 20. Reading both takes 24 bytes.
    ASSERT_GT(png.size(), 24u) << side;
    EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8)) << side;
    const auto be32 = [&](std::size_t at) {
      // Each byte goes through uint8_t first, because a signed char of 0x80 or more would turn
      // into a large number. The bytes 00 00 01 00 give 256.
      return std::uint32_t(std::uint8_t(png[at])) << 24 | std::uint32_t(std::uint8_t(png[at + 1])) << 16 |
             std::uint32_t(std::uint8_t(png[at + 2])) << 8 | std::uint32_t(std::uint8_t(png[at + 3]));
    };
    EXPECT_EQ(std::to_string(be32(16)) + "x" + std::to_string(be32(20)), std::string(side) + "x" + std::string(side));
  }
  EXPECT_EQ(sides, (std::vector<std::string>{"16", "32", "48", "64", "128", "256"}));
}

TEST(Context, SemanticVersions) {
  EXPECT_TRUE(pelgo::parse_semantic_version("0.8.0"));
  EXPECT_EQ(pelgo::parse_semantic_version("1.2.3-rc.1+b5")->pre, "rc.1");
  // Each text breaks one rule: too few or too many numbers, a leading zero, a letter, or an empty
  // part. "1.2.3-01" fails because a pre-release part made only of digits may not start with a
  // zero.
  for (auto bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1..3", "1.2.3+"})
    EXPECT_FALSE(pelgo::parse_semantic_version(bad)) << bad;
}

TEST(Context, IsBuiltOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  // The maker can write to the test's locals by reference because the call returns only after its
  // thread has ended.
  auto made = pelgo::build_context_on_thread(pelgo::fixture_web_files(), [&](pelgo::EmbeddedFiles files) {
    pthread_attr_t attr;
    // Reads the attributes of the running thread, so the stack size is the real one and not the
    // one asked for.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    other_thread = !pthread_equal(caller, pthread_self());
    return pelgo::generate_context(files);
  });
  ASSERT_TRUE(made.has_value()) << made.error();
  // At least, not equal, as the system may give a thread more than it asked for.
  EXPECT_GE(stack, pelgo::context_thread_stack);
  EXPECT_TRUE(other_thread);
  EXPECT_NE(made->files.files.find("/index.html"), nullptr);

  auto failed = pelgo::build_context_on_thread(pelgo::fixture_web_files(), [](pelgo::EmbeddedFiles) {
    return pelgo::Result<pelgo::ApplicationContext>(pelgo::fail("no context today"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error(), HasSubstr("no context today"));
  // The return type has to be written out: a lambda that only throws would return void and could
  // not be used as a ContextMaker.
  auto threw = pelgo::build_context_on_thread(pelgo::fixture_web_files(), [](pelgo::EmbeddedFiles)
                                                  -> pelgo::Result<pelgo::ApplicationContext> {
    throw std::runtime_error("out of luck");
  });
  ASSERT_FALSE(threw.has_value());
  EXPECT_THAT(threw.error(), HasSubstr("out of luck"));
}

}  // namespace

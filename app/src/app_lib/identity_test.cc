/*
 * Tests the about record, the script that produces its build facts, and the package manager check.
 * The script is run through CMake against throwaway git repositories, and the header it writes is
 * compared as text, so its results do not depend on the tree this program was built from. The
 * package check gets its markers from a temporary folder and its variable from a scoped
 * environment, which keeps the machine's own markers out of the result.
 */
#include "app_lib/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelgo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(AboutInfo, CallersTextsAndThisBuildsFacts) {
  const AboutInfo about = build_about_info("Mail", "0.8.0", "2.42.5");
  EXPECT_EQ(about.app, "Mail");
  EXPECT_EQ(about.version, "0.8.0");
  EXPECT_EQ(about.shell_version, "2.42.5");
  EXPECT_EQ(about.suite_version, "0.8.0");
  EXPECT_THAT(about.target, HasSubstr("linux"));
#ifdef __OPTIMIZE__
  // This holds only while the test and identity.cc are compiled with the same optimisation
  // setting, since each looks at the macro for itself.
  EXPECT_EQ(about.profile, "release");
#else
  EXPECT_EQ(about.profile, "debug");
#endif
  // Which branch runs depends on the tree this program was built from; a commit and its date can
  // be expected only where git could answer.
  if (about.git_state == "clean" || about.git_state == "modified") {
    EXPECT_EQ(about.modified, about.git_state == "modified");
    EXPECT_THAT(about.commit, ::testing::MatchesRegex("[0-9a-f]+"));
    EXPECT_FALSE(about.commit_date.empty());
  } else {
    EXPECT_THAT(about.git_state, StartsWith("git failed: "));
  }
}

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int git(const std::filesystem::path& repo, std::vector<std::string> args, std::string* out = nullptr) {
  // The options go in front because git wants them before the subcommand. Name and email are given
  // here so that a commit works on a machine where no git user is set up.
  args.insert(args.begin(), {PELGO_GIT, "-C", repo.string(), "-c", "user.name=T", "-c", "user.email=t@example.com"});
  return testing::run_command(args, out);
}

// The facts the build script writes for `source`, with `git_program`.
std::string facts_for(const std::filesystem::path& source, const std::string& git_program,
                      const std::string& release = "") {
  testing::TempDir out;
  const auto header = out / "about_facts.h";
  std::string log;
  // CMake needs the -D definitions before -P, or the script would not see them. The script's
  // output is kept in log and shown only if the run fails.
  EXPECT_EQ(testing::run_command({PELGO_CMAKE, "-DSOURCE=" + source.string(), "-DOUTPUT=" + header.string(),
                                  "-DGIT=" + git_program, "-DTARGET=x86_64-linux-gnu", "-DRELEASE=" + release,
                                  "-DBUILD=", "-DBUILT=", "-P", PELGO_ABOUT_FACTS_SCRIPT},
                                 &log),
            0)
      << log;
  // The text is read into the result before the temporary folder, and the header with it, is
  // removed.
  return read_text(header);
}

TEST(AboutFacts, FromTheTreeAsGitSeesIt) {
  testing::TempDir repo;
  ASSERT_EQ(git(repo.path(), {"init", "-q"}), 0);
  { std::ofstream(repo / "a.txt") << "one\n"; }
  ASSERT_EQ(git(repo.path(), {"add", "a.txt"}), 0);
  ASSERT_EQ(git(repo.path(), {"commit", "-q", "-m", "first"}), 0);
  std::string commit;
  ASSERT_EQ(git(repo.path(), {"rev-parse", "--short", "HEAD"}, &commit), 0);
  // Cuts the newline that git prints after the hash, which would otherwise end up inside the
  // expected define.
  commit.erase(commit.find_last_not_of('\n') + 1);

  std::string clean = facts_for(repo.path(), PELGO_GIT);
  EXPECT_THAT(clean, HasSubstr("#define PELGO_ABOUT_COMMIT \"" + commit + "\"\n"));
  EXPECT_THAT(clean, HasSubstr("#define PELGO_ABOUT_MODIFIED false\n"));
  EXPECT_THAT(clean, HasSubstr("#define PELGO_ABOUT_GIT_STATE \"clean\"\n"));
  // The commit was made a moment ago, so only the shape of its date can be checked.
  EXPECT_THAT(clean, ::testing::ContainsRegex("#define PELGO_ABOUT_COMMIT_DATE \"[0-9]{4}-[0-9]{2}-[0-9]{2}T"));
  EXPECT_THAT(clean, HasSubstr("#define PELGO_ABOUT_TARGET \"x86_64-linux-gnu\"\n"));
  // An empty value still produces a define, so code that uses the macro compiles.
  EXPECT_THAT(clean, HasSubstr("#define PELGO_ABOUT_BUILD \"\"\n"));

  // An untracked file is not a change; an edit of a tracked one is.
  { std::ofstream(repo / "new.txt") << "x\n"; }
  EXPECT_THAT(facts_for(repo.path(), PELGO_GIT), HasSubstr("#define PELGO_ABOUT_MODIFIED false\n"));
  { std::ofstream(repo / "a.txt") << "two\n"; }
  // The release text holds quotes and a backslash, which the script must escape to leave a valid C
  // string: "r2" becomes \"r2\" and \x becomes \\x.
  std::string modified = facts_for(repo.path(), PELGO_GIT, R"(0.8.0 "r2" \x)");
  EXPECT_THAT(modified, HasSubstr("#define PELGO_ABOUT_MODIFIED true\n"));
  EXPECT_THAT(modified, HasSubstr("#define PELGO_ABOUT_GIT_STATE \"modified\"\n"));
  EXPECT_THAT(modified, HasSubstr(R"(#define PELGO_ABOUT_RELEASE "0.8.0 \"r2\" \\x")"));
}

TEST(AboutFacts, GitThatCannotTellIsSaidSo) {
  testing::TempDir not_a_repo;
  // The first program cannot be started at all; the second starts but finds no repository. Both
  // must end in the same empty facts. Git also searches parent folders, so the temporary folder
  // must not lie inside a repository.
  for (const std::string& program : {std::string("/nonexistent/git"), std::string(PELGO_GIT)}) {
    SCOPED_TRACE(program);
    std::string facts = facts_for(not_a_repo.path(), program);
    EXPECT_THAT(facts, HasSubstr("#define PELGO_ABOUT_GIT_STATE \"git failed: "));
    EXPECT_THAT(facts, HasSubstr("#define PELGO_ABOUT_COMMIT \"\"\n"));
    EXPECT_THAT(facts, HasSubstr("#define PELGO_ABOUT_COMMIT_DATE \"\"\n"));
    EXPECT_THAT(facts, HasSubstr("#define PELGO_ABOUT_MODIFIED false\n"));
  }
}

TEST(PackageManaged, TheVariableThenTheMarkers) {
  testing::TempDir dir;
  { std::ofstream(dir / "file") << ""; }
  std::filesystem::create_directory(dir / "folder");
  const std::string file = (dir / "file").string();
  const std::string folder = (dir / "folder").string();
  const std::string missing = (dir / "missing").string();
  const std::string dangling = (dir / "dangling").string();
  std::filesystem::create_symlink(dir / "nowhere", dangling);

  testing::ScopedEnv env("PELGOWORKS_PACKAGE_MANAGED", std::nullopt);
  // Neither path leads to anything that exists, so in the table below the variable alone decides.
  // The views point into the strings above, which must outlive them.
  const std::vector<std::string_view> none{missing, dangling};
  struct Case {
    std::optional<std::string> value;
    bool managed;
  };
  // White space around the 1 is dropped, including the no-break space U+00A0, but "11" and "true"
  // do not count. A value that is not valid UTF-8 is refused even when it begins with 1.
  const Case cases[] = {
      {"1", true},         {" 1 ", true},  {"\t1\u00a0\n", true}, {"true", false}, {"11", false},
      {"0", false},        {"", false},    {"\xff", false},       {"1\xff", false}, {std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    env.set(c.value);
    EXPECT_EQ(is_package_managed(none), c.managed);
  }

  env.set(std::nullopt);
  // With the variable unset, one existing marker is enough, in either position, and a folder
  // serves as well as a file.
  EXPECT_TRUE(is_package_managed(std::vector<std::string_view>{missing, file}));
  EXPECT_TRUE(is_package_managed(std::vector<std::string_view>{folder, missing}));
  // Asked afresh each time: the marker's removal shows at once.
  std::filesystem::remove(dir / "folder");
  EXPECT_FALSE(is_package_managed(std::vector<std::string_view>{folder, missing}));
  env.set("1");
  // The folder was removed above, so this true comes from the variable alone.
  EXPECT_TRUE(is_package_managed(std::vector<std::string_view>{folder}));

  // The package's own marker, from where its program lies: installed in
  // /usr, the system's first marker.
  EXPECT_EQ(package_marker_of("/usr/bin/pelgomail"), std::filesystem::path(package_managed_markers[0]));
  // Dropping the program's name and then bin leaves /tmp/root/opt/p, under which the share path is
  // added; none of these paths has to exist.
  EXPECT_EQ(package_marker_of("/tmp/root/opt/p/bin/pelgomail"), "/tmp/root/opt/p/share/pelgoworks/package-managed");
}

}  // namespace
}  // namespace pelgo

#include "internal/core/git.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fixtures/installers/installer_test_util.hpp"
#include "tests/fixtures/installers/sandbox_fixture.hpp"
#include "tests/support/recording_logger.hpp"

namespace kv::core {
namespace {

using installers_test::exists;
using installers_test::readFile;
using installers_test::ScopedEnv;
using installers_test::TempDir;

// Package managers present on a private search path, each a script that
// records its arguments and exits with the given status; the real runner
// starts them.
struct GitCase {
  const char* label;
  std::vector<std::pair<std::string, int>> managers;  // name, exit status
  const char* used;                                   // "" when none may run
  const char* error;                                  // "" for success
};

// GoogleTest finds this by argument-dependent lookup and prints the label for a failing parameter
// instead of a dump of its bytes.
void PrintTo(const GitCase& c, std::ostream* os) { *os << c.label; }

class UninstallGitTest : public ::testing::TestWithParam<GitCase> {};

TEST_P(UninstallGitTest, PicksYumThenAptThenDnf) {
  const GitCase& c = GetParam();
  TempDir bin;
  TempDir logs;
  for (const auto& [name, status] : c.managers) {
    // The log is appended to, so a manager started twice would leave two lines and fail the exact
    // comparison below. The "noise" line must not turn up in the error text.
    installers_test::writeScript(
        bin / name, fmt::format("echo \"$*\" >> {}/{}.log\necho noise\nexit {}\n", logs.path(), name, status));
  }
  // The scripts' folder becomes the whole PATH, so managers installed on the host cannot be found.
  // The scripts get by with echo and exit, which are shell builtins.
  ScopedEnv path("PATH", bin.path());
  config::Config cfg = installers_test::defaultConfig();
  auto logger = std::make_shared<testing::RecordingLogger>();
  GitManager git(cfg, logger);

  auto r = git.UninstallGit();
  if (std::string(c.error).empty()) {
    EXPECT_TRUE(r) << r.error().message();
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  for (const auto& [name, status] : c.managers) {
    // An empty used matches no name, so in such a case each listed manager must have left no log.
    if (name == c.used) {
      EXPECT_EQ(readFile(logs / (name + ".log")), "remove -y git\n") << name;
    } else {
      EXPECT_FALSE(exists(logs / (name + ".log"))) << name << " must not run";
    }
  }
  // The opening message comes first even where no supported manager is found.
  EXPECT_EQ(logger->messages().front(), "Uninstalling Git...");
}

INSTANTIATE_TEST_SUITE_P(
    Managers, UninstallGitTest,
    ::testing::Values(
        GitCase{"yum_before_dnf", {{"dnf", 0}, {"yum", 0}}, "yum", ""},
        GitCase{"yum_before_apt", {{"apt", 0}, {"yum", 0}, {"dnf", 0}}, "yum", ""},
        GitCase{"apt_before_dnf", {{"apt", 0}, {"dnf", 0}}, "apt", ""},
        GitCase{"apt_get_is_not_apt", {{"apt-get", 0}, {"dnf", 0}}, "dnf", ""},
        GitCase{"yum_fails", {{"yum", 1}, {"apt", 0}}, "yum", "failed to uninstall Git using yum: exit status 1"},
        GitCase{"apt_fails", {{"apt", 100}}, "apt", "failed to uninstall Git using apt: exit status 100"},
        GitCase{"dnf_fails", {{"dnf", 3}}, "dnf", "failed to uninstall Git using dnf: exit status 3"},
        GitCase{"pacman_only", {{"pacman", 0}}, "", "no supported package manager found for uninstalling Git"},
        GitCase{"nothing", {}, "", "no supported package manager found for uninstalling Git"}),
    [](const auto& info) { return std::string(info.param.label); });

// ------------------------------------------------------------ in the sandbox

// The sandbox's recording stand-ins offer every package manager at once.
class GitSandboxTest : public installers_test::InstallerSandboxTest {};

TEST_F(GitSandboxTest, YumWinsAndItsFailureIsReported) {
  GitManager git(cfg_, logger_);
  ASSERT_TRUE(git.UninstallGit());
  EXPECT_THAT(installers_test::recorded("yum"), ::testing::ElementsAre("remove -y git"));
  for (const char* other : {"apt", "dnf", "apt-get", "pacman"}) {
    EXPECT_THAT(installers_test::recorded(other), ::testing::IsEmpty()) << other;
  }

  installers_test::writeFile("/run/kv-recorder/yum.exit", "1\n");
  auto r = git.UninstallGit();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to uninstall Git using yum: exit status 1");
}

}  // namespace
}  // namespace kv::core

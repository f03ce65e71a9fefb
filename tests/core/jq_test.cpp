/*
 * Tests how JQManager finds, installs and removes jq, at two levels. The unit tests pass it a
 * scripted runner, so a test can decide what which answers, and judge the outcome by the returned
 * result, the logged messages and files in a temporary folder. The sandbox tests build it without
 * a runner and let it work on /usr/local/bin and /usr/bin, then compare the installed file with
 * the bundle's own. Messages pile up in the logger, so tests that make several calls look at the
 * last one only.
 */
#include "internal/core/jq.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fixtures/installers/installer_test_util.hpp"
#include "tests/fixtures/installers/sandbox_fixture.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/scripted_runner.hpp"

namespace kv::core {
namespace {

using installers_test::exists;
using installers_test::ScopedEnv;
using installers_test::TempDir;
using installers_test::writeFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class JQUnitTest : public ::testing::Test {
 protected:
  config::Config cfg_ = installers_test::defaultConfig();
  std::shared_ptr<testing::RecordingLogger> logger_ = std::make_shared<testing::RecordingLogger>();
  testing::ScriptedRunner runner_;
};

TEST_F(JQUnitTest, JqOnPathSkipsAndSaysWhere) {
  TempDir bin;
  installers_test::writeScript(bin / "jq", "exit 0\n");
  // PATH holds this one folder only, so the jq that is found is the script just written, whatever
  // the host has installed, and its full path is known.
  ScopedEnv path("PATH", bin.path());
  JQManager m(cfg_, logger_, runner_);
  EXPECT_TRUE(m.InstallJQ(true));
  EXPECT_THAT(logger_->messages(), ElementsAre("jq is already installed at " + (bin / "jq")));
}

TEST_F(JQUnitTest, UninstallWithoutJqSkips) {
  runner_.on({"which", "jq"}, {.exitCode = 1});
  JQManager m(cfg_, logger_, runner_);
  EXPECT_TRUE(m.UninstallJQ());
  EXPECT_THAT(logger_->messages(), ElementsAre("Uninstalling jq...", "jq is not installed, skipping uninstall"));
  // The one call is the which query: after a miss no other program is run. ASSERT stops the test
  // here because the next check indexes the list.
  ASSERT_EQ(runner_.calls().size(), 1u);
  EXPECT_EQ(runner_.calls()[0].stdoutMode, utils::Output::Capture);
}

TEST_F(JQUnitTest, UninstallWhenWhichCannotStartSkips) {
  runner_.on({"which"}, {.cannotStart = true});
  JQManager m(cfg_, logger_, runner_);
  EXPECT_TRUE(m.UninstallJQ());
  EXPECT_THAT(logger_->messages(), ElementsAre("Uninstalling jq...", "jq is not installed, skipping uninstall"));
}

TEST_F(JQUnitTest, UninstallRemovesWhatWhichFinds) {
  TempDir dir;
  writeFile(dir / "jq", "binary", 0755);
  // The answer is trimmed before use: the padded text becomes the bare path. With the line feed
  // left on, the file would not be found and would still exist below.
  runner_.on({"which", "jq"}, {.output = "  " + (dir / "jq") + "\n"});
  JQManager m(cfg_, logger_, runner_);
  EXPECT_TRUE(m.UninstallJQ());
  EXPECT_FALSE(exists(dir / "jq"));
  EXPECT_THAT(logger_->messages(), ElementsAre("Uninstalling jq...", "jq uninstalled successfully"));
}

TEST_F(JQUnitTest, UninstallWithBlankAnswerDoesNothing) {
  // An answer of white space only leaves an empty path after trimming. Nothing is removed and the
  // call succeeds, logging neither the skip nor the success message.
  runner_.on({"which", "jq"}, {.output = " \n"});
  JQManager m(cfg_, logger_, runner_);
  EXPECT_TRUE(m.UninstallJQ());
  EXPECT_THAT(logger_->messages(), ElementsAre("Uninstalling jq..."));
}

TEST_F(JQUnitTest, UninstallFailureIsReturned) {
  TempDir dir;
  writeFile(dir / "jq/keep", "x");  // a folder named jq cannot be unlinked
  runner_.on({"which", "jq"}, {.output = dir / "jq"});
  JQManager m(cfg_, logger_, runner_);
  auto r = m.UninstallJQ();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("failed to remove jq binary: "));
}

// ------------------------------------------------------------ for real, in the sandbox

class JQSandboxTest : public installers_test::InstallerSandboxTest {
 protected:
  void expectWorkingJq(const std::string& path) {
    EXPECT_EQ(installers_test::readFile(path), installers_test::readFile(bundleFile("jq")));
    EXPECT_EQ(installers_test::modeOf(path), 0755);
    auto version = testsupport::RunOutput(path, {"--version"});
    EXPECT_TRUE(version) << version.error().message();
  }

  // The host's /usr/bin/jq is hidden by blank files mounted over it (once
  // per search-path folder that leads there), which a rename cannot
  // replace; take the mounts away and delete the name (in the sandbox's own
  // copy of the file system) so /usr/bin is a free target.
  static void clearUsrBinJq() {
    // Each pass takes off one mount; umount2 fails once none is left, which ends the loop. The
    // bound of 8 keeps it finite in any case.
    for (int i = 0; i < 8 && ::umount2("/usr/bin/jq", MNT_DETACH) == 0; ++i) {
    }
    ::unlink("/usr/bin/jq");
  }
};

TEST_F(JQSandboxTest, OfflineInstallThenUninstallTwice) {
  // InstallJQ returns early when a jq is on PATH, so one that is still visible would let the
  // install pass without placing a file.
  ASSERT_TRUE(utils::LookPath("jq").empty()) << "the host's jq must be hidden";
  JQManager m(cfg_, logger_);
  EXPECT_EQ(m.determineInstallPath(), "/usr/local/bin/jq");
  auto r = m.InstallJQ(true);
  ASSERT_TRUE(r) << r.error().message();
  expectWorkingJq("/usr/local/bin/jq");
  EXPECT_FALSE(exists("/usr/local/bin/.write_test"));
  EXPECT_EQ(logger_->messages().back(), "jq installed successfully in offline mode at /usr/local/bin/jq");

  ASSERT_TRUE(m.UninstallJQ());
  EXPECT_FALSE(exists("/usr/local/bin/jq"));
  EXPECT_EQ(logger_->messages().back(), "jq uninstalled successfully");
  ASSERT_TRUE(m.UninstallJQ());
  EXPECT_EQ(logger_->messages().back(), "jq is not installed, skipping uninstall");
}

TEST_F(JQSandboxTest, ReadOnlyUsrLocalBinSendsJqToUsrBin) {
  clearUsrBinJq();
  ASSERT_TRUE(utils::LookPath("jq").empty());
  {
    installers_test::ReadOnlyMount ro("/usr/local/bin");
    ASSERT_TRUE(ro.ok()) << "cannot make /usr/local/bin read-only";
    JQManager m(cfg_, logger_);
    auto r = m.InstallJQ(true);
    ASSERT_TRUE(r) << r.error().message();
    expectWorkingJq("/usr/bin/jq");
    EXPECT_FALSE(exists("/usr/bin/.write_test"));
    EXPECT_FALSE(exists("/usr/local/bin/jq"));
  }
  ::unlink("/usr/bin/jq");
}

TEST_F(JQSandboxTest, NoWritableFolderStillAimsAtUsrLocalBin) {
  clearUsrBinJq();
  // The mounts must follow clearUsrBinJq, since its unlink needs a writable /usr/bin.
  installers_test::ReadOnlyMount usrLocal("/usr/local/bin");
  installers_test::ReadOnlyMount usr("/usr/bin");
  installers_test::ReadOnlyMount bin("/bin");  // the same folder on a merged /usr; a no-op then
  ASSERT_TRUE(usrLocal.ok() && usr.ok());
  JQManager m(cfg_, logger_);
  EXPECT_EQ(m.determineInstallPath(), "/usr/local/bin/jq");
  auto r = m.InstallJQ(true);
  ASSERT_FALSE(r) << ::testing::PrintToString(logger_->messages());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("failed to copy jq binary: "));
  EXPECT_FALSE(exists("/usr/local/bin/jq"));
}

TEST_F(JQSandboxTest, OnlineInstallTakesOnlyTheExpectedBinary) {
  // One string serves both as the file's path on the mirror and as its key in Checksums.
  const std::string key = std::string(config::kArchFolder) + "/jq";
  installers_test::Mirror mirror({{key, bundleFile("jq")}});
  ASSERT_TRUE(mirror.running()) << mirror.error();
  cfg_.Registry.DownloadURL = mirror.base();
  JQManager m(cfg_, logger_);

  auto missing = m.InstallJQ(false);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr(key));

  // The same m is kept and only cfg_ changes between the attempts, so the test relies on m reading
  // this config object at each install. A wrong checksum must stop the file before it reaches its
  // target.
  cfg_.Download.Checksums[key] = installers_test::md5Hex("not jq");
  auto wrong = m.InstallJQ(false);
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(), ::testing::StartsWith("failed to download jq: hash mismatch"));
  EXPECT_FALSE(exists("/usr/local/bin/jq"));

  cfg_.Download.Checksums[key] = installers_test::md5File(bundleFile("jq"));
  auto r = m.InstallJQ(false);
  ASSERT_TRUE(r) << r.error().message();
  expectWorkingJq("/usr/local/bin/jq");
  EXPECT_EQ(logger_->messages().back(), "jq installed successfully in online mode at /usr/local/bin/jq");
}

}  // namespace
}  // namespace kv::core

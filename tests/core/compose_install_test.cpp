/*
 * Tests how ComposeManager installs and removes the docker-compose binary, first on empty private
 * folders and then with real files under /usr/local/bin. The first fixture points both the search
 * path and the working folder at empty temporary folders, so an install has to end early: tool
 * already there, no source file, or no digest. The second fixture runs in the installer sandbox,
 * where a bundle file or a local mirror supplies the binary and the installed copy is compared
 * with it. Both hand the manager a recording logger, whose messages tell which branch an install
 * took.
 */
#include "internal/core/compose.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fixtures/installers/installer_test_util.hpp"
#include "tests/fixtures/installers/sandbox_fixture.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/scripted_runner.hpp"

namespace kv::core {
namespace {

using installers_test::ScopedCwd;
using installers_test::ScopedEnv;
using installers_test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A search path and a working folder of the test's own; nothing here reaches
// /usr/local/bin, since each case stops before the copy or download.
class ComposeInstallTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so work_ and bin_ must stay above cwd_ and
  // path_, which take their paths. Destruction runs backwards, so both folders outlive the scopes
  // that point at them.
  ComposeInstallTest() : cwd_(work_.path()), path_("PATH", bin_.path()) {}

  TempDir work_;
  TempDir bin_;
  ScopedCwd cwd_;
  ScopedEnv path_;
  config::Config cfg_ = installers_test::defaultConfig();
  std::shared_ptr<testing::RecordingLogger> logger_ = std::make_shared<testing::RecordingLogger>();
  testing::ScriptedRunner runner_;
};

TEST_F(ComposeInstallTest, ComposeOnPathSkips) {
  installers_test::writeScript(bin_ / "docker-compose", "exit 0\n");
  ComposeManager m(cfg_, logger_, runner_);
  for (bool offline : {true, false}) EXPECT_TRUE(m.InstallCompose(offline));
  EXPECT_THAT(logger_->messages(),
              ElementsAre("Docker Compose is already installed", "Docker Compose is already installed"));
}

TEST_F(ComposeInstallTest, OfflineWithoutSourceNamesIt) {
  // The search path holds no docker-compose here, so the install goes on to look for its source
  // below the empty working folder.
  ComposeManager m(cfg_, logger_, runner_);
  auto r = m.InstallCompose(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            std::string("docker-compose binary not found at ") + config::kArchFolder + "/docker-compose");
}

TEST_F(ComposeInstallTest, OnlineWithoutDigestDownloadsNothing) {
  // No server is started for this port. An attempted transfer would end in a connection error, not
  // in the checksum message expected below.
  cfg_.Registry.DownloadURL = fmt::format("http://127.0.0.1:{}/pellomar", installers_test::freePort());
  ComposeManager m(cfg_, logger_, runner_);
  auto r = m.InstallCompose(false);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr(std::string(config::kArchFolder) + "/docker-compose"));
  EXPECT_THAT(r.error().message(), HasSubstr("download.checksums"));
  // The "Downloading" line is logged before the missing digest ends the install, so that line
  // alone does not prove a transfer.
  EXPECT_THAT(logger_->messages(), ElementsAre("Installing Docker Compose in online mode...",
                                               "Downloading Docker Compose binary from " + cfg_.Registry.DownloadURL +
                                                   "/" + config::kArchFolder + "/docker-compose"));
}

// ------------------------------------------------------------ for real, in the sandbox

class ComposeSandboxTest : public installers_test::InstallerSandboxTest {
 protected:
  static constexpr const char* kInstalled = "/usr/local/bin/docker-compose";

  void expectWorkingCompose() {
    EXPECT_EQ(installers_test::readFile(kInstalled), installers_test::readFile(bundleFile("docker-compose")));
    EXPECT_EQ(installers_test::modeOf(kInstalled), 0755);
    // Run by bare name, so the binary must be found on the search path as well as start.
    auto version = testsupport::RunOutput("docker-compose", {"--version"});
    EXPECT_TRUE(version) << version.error().message();
  }
};

TEST_F(ComposeSandboxTest, OfflineCopyThenUninstallWithoutWarnings) {
  // A docker-compose found here would send the install down its "already installed" branch and
  // nothing would be copied.
  ASSERT_TRUE(utils::LookPath("docker-compose").empty()) << "the host's docker-compose must be hidden";
  ComposeManager m(cfg_, logger_);
  auto r = m.InstallCompose(true);
  ASSERT_TRUE(r) << r.error().message();
  expectWorkingCompose();

  ASSERT_TRUE(m.InstallCompose(true));
  EXPECT_EQ(logger_->messages().back(), "Docker Compose is already installed");

  // The second round starts with the file already gone, and removal must still succeed. The
  // warning check after the loop covers both rounds.
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(m.UninstallCompose());
    EXPECT_FALSE(installers_test::exists(kInstalled));
  }
  EXPECT_THAT(installers_test::warningsOf(*logger_), ::testing::IsEmpty());
}

TEST_F(ComposeSandboxTest, OnlineInstallTakesOnlyTheExpectedBinary) {
  const std::string key = std::string(config::kArchFolder) + "/docker-compose";
  installers_test::Mirror mirror({{key, bundleFile("docker-compose")}});
  ASSERT_TRUE(mirror.running()) << mirror.error();
  cfg_.Registry.DownloadURL = mirror.base();
  ComposeManager m(cfg_, logger_);

  auto missing = m.InstallCompose(false);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr(key));

  // The manager was built before this digest was set, and it is the same object that just reported
  // none. The case therefore depends on it reading cfg_ at call time.
  cfg_.Download.Checksums[key] = installers_test::md5Hex("not compose");
  auto wrong = m.InstallCompose(false);
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(), ::testing::StartsWith("failed to download docker-compose: hash mismatch"));
  EXPECT_FALSE(installers_test::exists(kInstalled)) << "an unchecked download must not reach the search path";

  cfg_.Download.Checksums[key] = installers_test::md5File(bundleFile("docker-compose"));
  auto r = m.InstallCompose(false);
  ASSERT_TRUE(r) << r.error().message();
  expectWorkingCompose();
  EXPECT_EQ(logger_->messages().back(), "Docker Compose installed successfully in online mode");
}

}  // namespace
}  // namespace kv::core

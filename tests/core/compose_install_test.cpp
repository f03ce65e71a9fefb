#include "internal/core/compose.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fixtures/installers/installer_test_util.hpp"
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
  ComposeManager m(cfg_, logger_, runner_);
  auto r = m.InstallCompose(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), std::string("docker-compose binary not found at ") + config::kArchFolder +
                                     "/docker-compose");
}

TEST_F(ComposeInstallTest, OnlineWithoutDigestDownloadsNothing) {
  cfg_.Registry.DownloadURL = fmt::format("http://127.0.0.1:{}/pellomar", installers_test::freePort());
  ComposeManager m(cfg_, logger_, runner_);
  auto r = m.InstallCompose(false);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr(std::string(config::kArchFolder) + "/docker-compose"));
  EXPECT_THAT(r.error().message(), HasSubstr("download.checksums"));
  EXPECT_THAT(logger_->messages(),
              ElementsAre("Installing Docker Compose in online mode...",
                          "Downloading Docker Compose binary from " + cfg_.Registry.DownloadURL + "/" +
                              config::kArchFolder + "/docker-compose"));
}

}  // namespace
}  // namespace kv::core

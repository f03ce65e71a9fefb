#include "internal/core/jq.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fixtures/installers/installer_test_util.hpp"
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
  runner_.on({"which", "jq"}, {.output = "  " + (dir / "jq") + "\n"});
  JQManager m(cfg_, logger_, runner_);
  EXPECT_TRUE(m.UninstallJQ());
  EXPECT_FALSE(exists(dir / "jq"));
  EXPECT_THAT(logger_->messages(), ElementsAre("Uninstalling jq...", "jq uninstalled successfully"));
}

TEST_F(JQUnitTest, UninstallWithBlankAnswerDoesNothing) {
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

}  // namespace
}  // namespace kv::core

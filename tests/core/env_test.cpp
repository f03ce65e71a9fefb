/*
 * Checks how a block of Docker export lines is put into a shell profile and taken out again. The
 * first tests work on plain strings through appendEnvBlock and removeEnvBlock, and pin the exact
 * text of the block. The sandbox tests then run EnvManager on the real /etc/profile and use
 * appendEnvBlock for the expected content, so they rely on the string tests for its format. Their
 * fixture saves the profile before each test and puts it back afterwards.
 */
#include "internal/core/env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "tests/support/sandbox_guard.hpp"
#include "tests/fixtures/installers/sandbox_fixture.hpp"

namespace kv::core {
namespace {

// The block for the default configuration. Its leading newline makes the empty line above the
// comment, and PATH lists the four folders ahead of the existing $PATH.
constexpr const char* kBlock =
    "\n"
    "# Docker environment variables\n"
    "export DOCKER_HOME=/usr/local/bin\n"
    "export DOCKER_REGISTRY=/usr/local/bin\n"
    "export DOCKER_COMPOSE=/usr/local/bin\n"
    "export JQ=/usr/local/bin\n"
    "export PATH=$DOCKER_HOME:$DOCKER_REGISTRY:$DOCKER_COMPOSE:$JQ:$PATH\n";

// The engine's and the registry's folders come from the configuration.
TEST(AppendEnvBlockTest, ExportsTheConfiguredProgramFolders) {
  // Both folders differ from the /usr/local/bin of the default block, so a fixed path in the
  // output would fail here.
  config::Config c = installers_test::defaultConfig();
  c.Docker.BinRoot = "/opt/engine/bin";
  c.Registry.BinPath = "/opt/registry/bin";
  const std::string block = appendEnvBlock("", c);
  EXPECT_NE(block.find("export DOCKER_HOME=/opt/engine/bin\n"), std::string::npos) << block;
  EXPECT_NE(block.find("export DOCKER_REGISTRY=/opt/registry/bin\n"), std::string::npos) << block;
}

TEST(RemoveEnvBlockTest, TakesOutOnlyTheBlockAndKeepsTheOperatorsLaterLines) {
  const auto c = installers_test::defaultConfig();
  struct Case {
    const char* label;
    std::string profile;                 // as the uninstall finds it
    std::optional<std::string> without;  // nothing: left as it is
  };
  const std::string base = "umask 022\n";
  const std::string installed = appendEnvBlock(base, c);
  std::string edited = installed;
  // Nine characters are replaced, `export JQ` without its equals sign, so the line becomes `export
  // JQ=/opt/jq #=/usr/local/bin`: still valid shell, but no longer the block that was written.
  edited.replace(edited.find("export JQ="), 9, "export JQ=/opt/jq #");
  const Case cases[] = {
      {"as installed", installed, base},
      {"a line added after it", installed + "alias ll='ls -l'\n", base + "alias ll='ls -l'\n"},
      {"a line added before it", "export A=1\n" + installed, "export A=1\n" + base},
      {"the block edited", edited, std::nullopt},
      {"no block", base, std::nullopt},
  };
  // Removal also takes the block's leading newline, so the installed profile returns to exactly
  // its base. An edited or absent block gives nullopt rather than an unchanged copy.
  for (const auto& t : cases) EXPECT_EQ(removeEnvBlock(t.profile, c), t.without) << t.label;
}

TEST(AppendEnvBlockTest, CommentAlwaysFollowsAnEmptyLine) {
  struct Case {
    const char* profile;
    const char* before;  // what must precede the block
  };
  // A profile without a final newline gets one first, or the block's own newline would merely end
  // the last line. One that already ends in an empty line still gets another.
  for (const Case& c : {Case{"", ""}, Case{"umask 022\n", "umask 022\n"}, Case{"umask 022", "umask 022\n"},
                        Case{"umask 022\n\n", "umask 022\n\n"}}) {
    EXPECT_EQ(appendEnvBlock(c.profile, installers_test::defaultConfig()), std::string(c.before) + kBlock)
        << "profile: " << c.profile;
  }
}

// ------------------------------------------------------------ for real, in the sandbox

using installers_test::exists;
using installers_test::modeOf;
using installers_test::readFile;
using installers_test::writeFile;

// Saves the profile's content and mode for each test and restores them, even after a test that
// deleted the file.
class EnvSandboxTest : public installers_test::InstallerSandboxTest {
 protected:
  void SetUp() override {
    KV_REQUIRE_SANDBOX();
    InstallerSandboxTest::SetUp();
    original_ = readFile("/etc/profile");
    originalMode_ = modeOf("/etc/profile");
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp stopped early. original_ would then still be empty,
    // and writing it back would blank the machine's profile, so the guard is repeated before the
    // write.
    KV_REQUIRE_SANDBOX();
    writeFile("/etc/profile", original_, static_cast<mode_t>(originalMode_));
    ::unlink("/etc/profile.bak");
    InstallerSandboxTest::TearDown();
  }
  std::string original_;
  int originalMode_ = 0644;
};

TEST_F(EnvSandboxTest, AppendsTheBlockOnceAndKeepsABackup) {
  struct Case {
    const char* label;
    std::string profile;
  };
  for (const Case& c : {Case{"host profile", original_}, Case{"no final newline", "umask 022"}, Case{"empty", ""}}) {
    SCOPED_TRACE(c.label);
    // 0640 differs from the 0644 expected of the backup, so the two mode checks below can't pass
    // by mixing up the files.
    writeFile("/etc/profile", c.profile, 0640);
    ::unlink("/etc/profile.bak");
    // A new logger for each case, so the single expected warning isn't added to those of earlier
    // cases.
    auto logger = std::make_shared<kv::testing::RecordingLogger>();
    EnvManager env(cfg_, logger);

    ASSERT_TRUE(env.ConfigureEnvVariables());
    EXPECT_EQ(readFile("/etc/profile"), appendEnvBlock(c.profile, cfg_));
    EXPECT_EQ(modeOf("/etc/profile"), 0640) << "the profile keeps its mode";
    EXPECT_EQ(readFile("/etc/profile.bak"), c.profile);
    EXPECT_EQ(modeOf("/etc/profile.bak"), 0644);
    // The failure to source the profile is only a warning: the call above has already returned
    // success.
    EXPECT_THAT(installers_test::warningsOf(*logger),
                ::testing::ElementsAre("Failed to source /etc/profile, please run 'source /etc/profile' manually"));

    // A second run finds the marker: neither file changes.
    writeFile("/etc/profile.bak", "earlier backup");
    ASSERT_TRUE(env.ConfigureEnvVariables());
    EXPECT_EQ(logger->messages().back(), "Docker environment variables already configured");
    EXPECT_EQ(readFile("/etc/profile"), appendEnvBlock(c.profile, cfg_));
    EXPECT_EQ(readFile("/etc/profile.bak"), "earlier backup");
  }
}

// The name DOCKER_HOME in a comment is enough to count as configured, though nothing is exported.
// The profile then stays as it is and no backup is made.
TEST_F(EnvSandboxTest, MarkerInACommentCountsAsConfigured) {
  const std::string profile = "# DOCKER_HOME is set elsewhere\nexport PATH\n";
  writeFile("/etc/profile", profile);
  ::unlink("/etc/profile.bak");
  EnvManager env(cfg_, logger_);
  ASSERT_TRUE(env.ConfigureEnvVariables());
  EXPECT_EQ(readFile("/etc/profile"), profile);
  EXPECT_FALSE(exists("/etc/profile.bak"));
  EXPECT_EQ(logger_->messages().back(), "Docker environment variables already configured");
}

TEST_F(EnvSandboxTest, MissingProfileFails) {
  ::unlink("/etc/profile");
  EnvManager env(cfg_, logger_);
  // A profile that can't be read is an error, and the run must not create one holding just the
  // block.
  auto r = env.ConfigureEnvVariables();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("failed to read /etc/profile: "));
  EXPECT_FALSE(exists("/etc/profile"));
}

}  // namespace
}  // namespace kv::core

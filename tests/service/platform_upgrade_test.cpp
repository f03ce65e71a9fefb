// How an install over an installed platform moves each program: version
// order, the decision per program, and a replacement that does not work
// giving way to the program it replaced.
#include "internal/service/platform_upgrade.hpp"

#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pkg/utils/temp.hpp"
#include "tests/support/files.hpp"
#include "tests/support/recording_logger.hpp"

namespace kv::service {
namespace {

namespace fs = std::filesystem;
namespace ts = kv::testsupport;
using ::testing::HasSubstr;

// Each pair is compared both ways with exact values, so the result must be -1, 0 or 1 and change
// sign when the arguments swap. Parts compare as numbers, not text: 28.0.10 is above 28.0.9, and
// 010.1 is above 9.1. A leading v is ignored, a missing part counts as zero (1.7 equals 1.7.0),
// and a pre-release comes before its release.
TEST(CompareVersionsTest, OrdersLikeReleases) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"28.0.0", "28.0.0", 0},
           {"28.0.10", "28.0.9", 1},
           {"27.5.1", "28.0.0", -1},
           {"v2.29.7", "2.29.7", 0},
           {"1.7", "1.7.0", 0},
           {"1.7.1", "1.7", 1},
           {"2.0.0-rc1", "2.0.0", -1},
           {"3.0.0-beta.1", "3.0.0-alpha.2", 1},
           {"010.1", "9.1", 1},
       }) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

// A program whose installed and offered versions the case sets, and which
// records what the install asked of it.
struct Program {
  std::string installed, offered;
  bool ours = true;
  bool upgradeFails = false;
  std::vector<std::string> calls;

  // The steps capture this, so the Program must stay in place for as long as they are used, and
  // calls made through them change its own fields.
  ComponentSteps steps() {
    ComponentSteps s{.name = "docker-compose", .ours = ours};
    // Reading the installed version isn't recorded in calls, so the expected lists hold only
    // offered, install and upgrade.
    s.installed = [this] { return installed; };
    s.offered = [this]() -> Result<std::string> {
      calls.push_back("offered");
      return offered;
    };
    s.install = [this]() -> Status {
      calls.push_back("install");
      // This is deliberately not what the first case offers (2.30.0): the expected "to" of 2.29.7
      // can then only come from reading the installed version again after the install.
      if (installed.empty()) installed = "2.29.7";
      return {};
    };
    s.upgrade = [this](const std::string& from, const std::string& to) -> Status {
      calls.push_back("upgrade " + from + " " + to);
      // A failed upgrade returns before installed changes, as if the previous program had been put
      // back.
      if (upgradeFails) return fail("the new one does not run; docker-compose " + from + " is back");
      installed = to;
      return {};
    };
    return s;
  }
};

// The call lists pin down which steps run as well as the outcome. The offered version is asked for
// only when a program of ours is installed; with an equal or empty answer the plain install step
// still runs, and a refused downgrade runs neither install nor upgrade.
TEST(InstallComponentTest, KeepsUpgradesOrRefuses) {
  struct Case {
    const char* name;
    Program program;
    bool allowDowngrade;
    std::vector<std::string> calls;
    ComponentChange want;
    const char* error;  // "" when it succeeds
  };
  std::vector<Case> cases = {
      {"nothing installed", {"", "2.30.0"}, false, {"install"}, {"docker-compose", "", "2.29.7", "installed"}, ""},
      {"not ours",
       {"1.29.2", "2.30.0", false},
       false,
       {"install"},
       {"docker-compose", "1.29.2", "1.29.2", "unchanged"},
       ""},
      {"same version",
       {"2.29.7", "v2.29.7"},
       false,
       {"offered", "install"},
       {"docker-compose", "2.29.7", "2.29.7", "unchanged"},
       ""},
      {"newer",
       {"2.29.7", "2.30.0"},
       false,
       {"offered", "upgrade 2.29.7 2.30.0"},
       {"docker-compose", "2.29.7", "2.30.0", "upgraded"},
       ""},
      {"older",
       {"2.30.0", "2.29.7"},
       false,
       {"offered"},
       {"docker-compose", "2.30.0", "2.29.7", "refused"},
       "docker-compose 2.30.0 is installed and the bundle holds 2.29.7, an older version: nothing was changed "
       "(install --allow-downgrade installs it anyway)"},
      {"older allowed",
       {"2.30.0", "2.29.7"},
       true,
       {"offered", "upgrade 2.30.0 2.29.7"},
       {"docker-compose", "2.30.0", "2.29.7", "downgraded"},
       ""},
      {"offered says nothing",
       {"2.29.7", ""},
       false,
       {"offered", "install"},
       {"docker-compose", "2.29.7", "2.29.7", "unchanged"},
       ""},
      {"upgrade fails",
       {"2.29.7", "2.30.0", true, true},
       false,
       {"offered", "upgrade 2.29.7 2.30.0"},
       {"docker-compose", "2.29.7", "2.30.0", "failed"},
       "the new one does not run; docker-compose 2.29.7 is back"},
  };
  // The reference must be to the case itself: steps() records into its program, and a copy would
  // leave c.program.calls empty.
  for (auto& c : cases) {
    kv::testing::RecordingLogger log;
    ComponentChange got;
    const Status s = InstallComponent(c.program.steps(), true, c.allowDowngrade, log, got);
    EXPECT_EQ(c.program.calls, c.calls) << c.name;
    // The change is checked on failure too: a refused or failed move still reports the version it
    // started from and the one it was aiming for, such as 2.30.0 to 2.29.7 for "refused".
    EXPECT_EQ(got.from, c.want.from) << c.name;
    EXPECT_EQ(got.to, c.want.to) << c.name;
    EXPECT_EQ(got.action, c.want.action) << c.name;
    EXPECT_EQ(s ? std::string() : s.error().message(), c.error) << c.name;
  }
}

// Runs ReplaceProgram on real files in a temporary folder, where a file's text stands for the
// program's version and decides whether it "works".
class ReplaceProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::WriteAll(dest(), "old");
    ts::WriteAll(source(), "new");
  }
  std::string dest() const { return dir_.path() + "/bin/tool"; }
  std::string source() const { return dir_.path() + "/offered/tool"; }
  // This path is used as a folder: the copy kept during a replacement is the file tool inside it,
  // hence keep() + "/tool" in the tests below.
  std::string keep() const { return dir_.path() + "/previous/tool"; }
  // Passes only while dest holds one of the given contents.
  std::function<Status()> runsWith(std::vector<std::string> good) {
    return [this, good]() -> Status {
      // Counted before the verdict, so failing checks count as well. Because dest is read at each
      // call, one check can fail for the new program and then pass for the restored one.
      ++checks_;
      const std::string now = ts::ReadAll(dest());
      if (std::find(good.begin(), good.end(), now) == good.end()) return fail("exec format error");
      return {};
    };
  }
  Status replace(const std::function<Status()>& check) {
    return ReplaceProgram(core::ProgramInstaller(config_, std::make_shared<kv::testing::RecordingLogger>()), source(),
                          dest(), keep(), check, {.component = "tool", .from = "1.0", .to = "2.0"});
  }

  utils::TempDir dir_ = *utils::TempDir::Create("kv-replace");
  config::Config config_;
  int checks_ = 0;
};

TEST_F(ReplaceProgramTest, NewProgramThatWorksStaysAndTheKeptCopyGoes) {
  ASSERT_TRUE(replace(runsWith({"new"})));
  EXPECT_EQ(ts::ReadAll(dest()), "new");
  EXPECT_EQ(ts::ModeOf(dest()), 0755u);
  EXPECT_FALSE(fs::exists(keep()));
}

TEST_F(ReplaceProgramTest, NewProgramThatFailsGivesWayToThePreviousOne) {
  // The new text fails the first check, "old" is put back, and the second check passes. The error
  // carries the reason of the first failure.
  const Status s = replace(runsWith({"old"}));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "tool 2.0 does not work: exec format error; tool 1.0 is back");
  EXPECT_EQ(ts::ReadAll(dest()), "old");
  EXPECT_EQ(checks_, 2);  // the previous one is checked too
  EXPECT_FALSE(fs::exists(keep()));
}

TEST_F(ReplaceProgramTest, WhenNeitherWorksThePreviousIsKeptAndNamed) {
  // With an empty list no content passes, so both the new program and the restored one fail their
  // check.
  const Status s = replace(runsWith({}));
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(),
              HasSubstr("bringing tool 1.0 back failed too: exec format error (it is kept in " + keep() + "/tool)"));
  // After a double failure the kept copy must survive, since the error message points the operator
  // to it.
  EXPECT_EQ(ts::ReadAll(keep() + "/tool"), "old");
}

// An upgrade cut short may have left the new program at dest: the copy it
// kept is the previous one, and is what comes back.
TEST_F(ReplaceProgramTest, CopyKeptByAnInterruptedUpgradeIsThePreviousOne) {
  // If the replacement kept dest afresh over this copy, "older" would be lost and "half-new" would
  // come back instead, failing the last expectation.
  ts::WriteAll(keep() + "/tool", "older");
  ts::WriteAll(dest(), "half-new");
  ASSERT_FALSE(replace(runsWith({"older"})));
  EXPECT_EQ(ts::ReadAll(dest()), "older");
}

}  // namespace
}  // namespace kv::service

#include "internal/core/program.hpp"

#include <gtest/gtest.h>

#include "tests/fixtures/installers/installer_test_util.hpp"
#include "tests/support/recording_logger.hpp"

namespace kv::core {
namespace {

using installers_test::exists;
using installers_test::TempDir;
using installers_test::writeFile;

class ProgramInstallerTest : public ::testing::Test {
 protected:
  TempDir dir_;
  config::Config cfg_ = installers_test::defaultConfig();
  ProgramInstaller programs_{cfg_, std::make_shared<testing::RecordingLogger>()};
};

// One policy for every program: gone or never there is fine, one that stays
// is an error naming it.
TEST_F(ProgramInstallerTest, RemoveTakesAbsentAsDoneAndReportsWhatStays) {
  writeFile(dir_ / "tool", "x", 0755);
  writeFile(dir_ / "folder/keep", "x");  // a folder cannot be unlinked
  struct Case {
    std::string path;
    bool ok;
  };
  for (const Case& c : {Case{dir_ / "tool", true}, Case{dir_ / "never-there", true}, Case{dir_ / "folder", false}}) {
    auto r = programs_.Remove(c.path);
    EXPECT_EQ(r.has_value(), c.ok) << c.path;
    if (!c.ok) {
      EXPECT_EQ(r.error().message().rfind("failed to remove " + c.path + ": ", 0), 0u) << r.error().message();
    }
  }
  EXPECT_FALSE(exists(dir_ / "tool"));
}

TEST_F(ProgramInstallerTest, PlaceMakesTheFolderAndAnExecutableWholeFile) {
  writeFile(dir_ / "src", "new program");
  writeFile(dir_ / "bin/prog", "old program", 0600);
  ASSERT_TRUE(programs_.Place(dir_ / "src", dir_ / "bin/prog"));
  ASSERT_TRUE(programs_.Place(dir_ / "src", dir_ / "new/bin/prog"));
  for (const char* dest : {"bin/prog", "new/bin/prog"}) {
    EXPECT_EQ(installers_test::readFile(dir_ / dest), "new program") << dest;
    EXPECT_EQ(installers_test::modeOf(dir_ / dest), 0755) << dest;
  }
}

}  // namespace
}  // namespace kv::core

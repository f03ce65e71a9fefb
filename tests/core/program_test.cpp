#include "internal/core/program.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/pkg/utils/digest.hpp"
#include "tests/fixtures/installers/installer_test_util.hpp"
#include "tests/support/recording_logger.hpp"

namespace kv::core {
namespace {

using installers_test::exists;
using installers_test::TempDir;
using installers_test::writeFile;

std::string sha256Hex(const std::string& bytes) { return utils::DigestHex(utils::DigestKind::Sha256, bytes); }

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

// A verified bundle's file is taken as it hashed then: another file renamed
// over it since, or bytes written into it, are refused before anything
// could run or install them, and what is handed out is a private copy that
// a later change to the bundle cannot reach.
TEST_F(ProgramInstallerTest, AVerifiedBundleFileIsUsedOnlyAsItHashedThen) {
  installers_test::ScopedCwd cwd(dir_.path());
  const std::string arch = getArchDir();
  const std::string bundleJq = dir_ / (arch + "/jq");
  writeFile(bundleJq, "verified jq", 0755);
  auto verified = std::make_shared<VerifiedFiles>(VerifiedFiles{{"jq", sha256Hex("verified jq")}});
  ProgramInstaller programs(cfg_, std::make_shared<testing::RecordingLogger>(), verified);

  auto fetched = programs.Fetch(kJQProgram, true);
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_NE(fetched->path, arch + "/jq");
  writeFile(bundleJq, "changed afterwards", 0755);
  EXPECT_EQ(installers_test::readFile(fetched->path), "verified jq");
  EXPECT_EQ(installers_test::modeOf(fetched->path) & 077, 0) << "others could swap it";

  struct Case {
    std::string content;
    bool renamed;
  };
  for (const Case& c : {Case{"swapped in", true}, Case{"written into", false}}) {
    if (c.renamed) {
      writeFile(dir_ / "other", c.content, 0755);
      std::filesystem::rename(dir_ / "other", bundleJq);
    } else {
      std::ofstream(bundleJq, std::ios::binary | std::ios::trunc) << c.content;
    }
    auto refused = programs.Fetch(kJQProgram, true);
    ASSERT_FALSE(refused) << c.content;
    EXPECT_EQ(refused.error().message().rfind(arch +
                                                  "/jq changed after the bundle was verified, so it is not used: "
                                                  "its bytes hash to sha256:" +
                                                  sha256Hex(c.content),
                                              0),
              0u)
        << refused.error().message();
    EXPECT_FALSE(programs.Install(kJQProgram, dir_ / "bin/jq", true)) << c.content;
    EXPECT_FALSE(exists(dir_ / "bin/jq")) << c.content;
  }
  // A file the verification did not list is not taken either.
  writeFile(dir_ / (arch + "/docker-compose"), "unlisted", 0755);
  auto unlisted = programs.Fetch(kComposeBinary, true);
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().message(), arch + "/docker-compose is not a file the verified bundle lists");
}

}  // namespace
}  // namespace kv::core

// The uninstall's last step: what it removes, and the folders it must never
// touch whatever the configuration says. System paths only ever go to the
// predicate: the removal itself is given temporary folders and paths that
// do not exist, so a fault in the check cannot reach this machine.
#include "internal/service/cleanup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace kv::service {
namespace {

namespace fs = std::filesystem;

TEST(CleanupTest, SystemFoldersAreRefusedHoweverTheyAreWritten) {
  const std::pair<const char*, bool> cases[] = {
      {"/", true},           {"//", true},           {"/data", true},           {"/data/", true},
      {"/usr/local", true},  {"/usr/local/", true},  {"/usr/local/../local", true}, {"/var/lib/", true},
      {"/var/lib//", true},  {"/var/./lib", true},   {"/etc/systemd", true},    {"data/docker", true},
      {"/data/docker", false}, {"/data/docker/", false}, {"/var/lib/docker", false}, {"/etc/docker/registry", false},
  };
  for (const auto& [dir, refused] : cases) EXPECT_EQ(RefusedForRemoval(dir), refused) << dir;
}

TEST(CleanupTest, ARefusedFolderStopsNoneOfTheOthers) {
  std::string tmpl = (fs::temp_directory_path() / "kv-cleanup-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const fs::path data = dir / "data" / "engine";
  fs::create_directories(data / "overlay2");
  std::ofstream(data / "overlay2" / "layer") << "x";
  const std::string refused = "/kv-cleanup-test-never-there";  // top level: refused, and absent anyway
  ASSERT_FALSE(fs::exists(refused));

  std::vector<std::string> notes;
  auto s = RemoveDataFolders({refused, data.string(), (dir / "never-made").string()},
                             [&](const std::string& n) { notes.push_back(n); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "cleanup errors: Failed to remove " + refused + ": refusing to remove a system folder");
  EXPECT_FALSE(fs::exists(data));
  EXPECT_TRUE(fs::exists(dir / "data")) << "only the named folder goes";
  EXPECT_TRUE(notes.empty());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kv::service

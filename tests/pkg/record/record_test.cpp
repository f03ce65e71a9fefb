// The host record survives a round trip, and anything at its path that is
// not a record of ours is refused by name, never taken as an empty one.
#include "internal/pkg/record/record.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace kv::record {
namespace {

namespace fs = std::filesystem;

class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kv-record-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(RecordTest, SavedRecordLoadsBackWholeAndRootOnly) {
  HostRecord r;
  r.files = {{"/etc/docker/daemon.json", false, "abc", ""}, {"/usr/bin/runc", true, "def", "/usr/bin/runc.korvanta-orig"}};
  r.folders = {{"/srv/data", true, {"keep.txt"}, "engine-data"}};
  r.units = {"docker"};
  r.profileBlock = true;
  r.cronLine = "0 0 * * * job";
  r.programs = {{"docker", "/usr/local/bin/docker", "28.0.0"}};
  r.packages = {"git"};
  const std::string path = (dir_ / "state" / "host.json").string();
  ASSERT_TRUE(Save(path, r));

  auto loaded = Load(path);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "absent" : loaded.error().message());
  EXPECT_EQ(Encode(**loaded).substr(Encode(**loaded).find("\"files\"")), Encode(r).substr(Encode(r).find("\"files\"")));
  EXPECT_FALSE((*loaded)->updated.empty());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RecordTest, NoRecordIsNothingAndAnythingElseIsAnErrorNamingThePath) {
  auto absent = Load((dir_ / "none.json").string());
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  fs::create_directory(dir_ / "folder.json");
  ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
  std::ofstream(dir_ / "damaged.json") << "{\"format\": 1, \"files\": [";
  std::ofstream(dir_ / "newer.json") << "{\"format\": 99}";
  std::ofstream(dir_ / "wrong.json") << "{\"format\": 1, \"files\": [{\"nopath\": 1}]}";
  const std::pair<const char*, const char*> cases[] = {
      {"folder.json", "not a regular file"}, {"fifo.json", "not a regular file"},
      {"damaged.json", "damaged"},           {"newer.json", "newer korvanta"},
      {"wrong.json", "damaged"},
  };
  for (const auto& [name, why] : cases) {
    auto r = Load((dir_ / name).string());
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().message().find((dir_ / name).string()), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find(why), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace kv::record

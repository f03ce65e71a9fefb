// The host record survives a round trip, and anything at its path that is
// not a record of ours is refused by name, never taken as an empty one.
#include "internal/pkg/record/record.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kv::record {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary folder, saves or plants something at a path in it and checks
// what Load makes of that path. Load answers on two levels: the outer result fails when the path
// holds something unacceptable, and the inner one is empty when nothing is there, so both are
// checked before a record is dereferenced. The permission tests save first and change modes or
// owner afterwards, because Save sets tight modes of its own.
class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's in place, so the template has to be a writable
    // string, not a literal.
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
  // The folder "state" does not exist yet, so Save has to create it, and its mode can be checked
  // below.
  const std::string path = (dir_ / "state" / "host.json").string();
  ASSERT_TRUE(Save(path, r));

  auto loaded = Load(path);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "absent" : loaded.error().message());
  // Only the text from the "files" key on is compared: r never had its updated field set while the
  // loaded record must have one, so the whole encodings would differ.
  EXPECT_EQ(Encode(**loaded).substr(Encode(**loaded).find("\"files\"")), Encode(r).substr(Encode(r).find("\"files\"")));
  EXPECT_FALSE((*loaded)->updated.empty());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RecordTest, NoRecordIsNothingAndAnythingElseIsAnErrorNamingThePath) {
  auto absent = Load((dir_ / "none.json").string());
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  fs::create_directory(dir_ / "folder.json");
  // A plain blocking open of a FIFO with no writer would wait for one, so a Load that opened it
  // that way would hang this test.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
  // The unnamed streams are closed at the end of their statements, so the text is on disk before
  // Load runs.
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

// What an uninstall removes is what the record says: one that anyone but
// its owner could have written, or that lies in a folder others may write,
// is refused, never read.
TEST_F(RecordTest, ARecordOthersCouldHaveWrittenIsRefused) {
  // A null why marks a record that must load; otherwise it is text the error has to contain.
  struct Case {
    const char* name;
    unsigned fileMode;
    unsigned folderMode;
    bool link;  // the record's path is a link to a good record
    const char* why;
  };
  // The group and other write bits (022) decide: 0620 & 022 leaves 020 and is refused, while 0644
  // & 022 leaves 0 and loads. The same holds for the folder, where 0770 is refused and 0755
  // passes.
  const Case cases[] = {
      {"written by anyone", 0666, 0700, false, "others may write the file"},
      {"written by its group", 0620, 0700, false, "others may write the file"},
      {"in a folder anyone writes", 0600, 0777, false, "others may write the folder"},
      {"in a folder its group writes", 0600, 0770, false, "others may write the folder"},
      {"a link to a record", 0600, 0700, true, "not a regular file"},
      {"as saved", 0600, 0700, false, nullptr},
      {"readable by all, written by none", 0644, 0755, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path state = dir_ / "state";
    // Modes and links of the previous row must not carry over into this one. Removing a link
    // leaves its target alone.
    fs::remove_all(state);
    HostRecord r;
    r.folders = {{"/srv/data", false, {}, "engine-data"}};
    const fs::path saved = c.link ? dir_ / "elsewhere" / "host.json" : state / "host.json";
    ASSERT_TRUE(Save(saved.string(), r));
    // This matters in the link row only, where Save made "elsewhere" and "state" is still missing.
    fs::create_directories(state);
    if (c.link) fs::create_symlink(saved, state / "host.json");
    // chmod is not narrowed by the umask, so the file gets exactly the row's bits.
    ASSERT_EQ(::chmod(saved.c_str(), c.fileMode), 0);
    ASSERT_EQ(::chmod(state.c_str(), c.folderMode), 0);
    auto loaded = Load((state / "host.json").string());
    if (c.why == nullptr) {
      ASSERT_TRUE(loaded && *loaded) << (loaded ? "absent" : loaded.error().message());
      continue;
    }
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().message().find((state / "host.json").string()), std::string::npos)
        << loaded.error().message();
    EXPECT_NE(loaded.error().message().find(c.why), std::string::npos) << loaded.error().message();
  }
  // Another user's record, where this test may make one.
  if (::geteuid() == 0) {
    // Starting from a newly saved record leaves the owner as the only reason to refuse it.
    fs::remove_all(dir_ / "state");
    ASSERT_TRUE(Save((dir_ / "state" / "host.json").string(), HostRecord{}));
    ASSERT_EQ(::chown((dir_ / "state" / "host.json").c_str(), 65534, 65534), 0);
    auto theirs = Load((dir_ / "state" / "host.json").string());
    ASSERT_FALSE(theirs);
    EXPECT_NE(theirs.error().message().find("owned by uid 65534"), std::string::npos) << theirs.error().message();
  }
}

TEST_F(RecordTest, TheAuditLogsHeadSurvivesARoundTrip) {
  HostRecord r;
  r.auditHead = AuditHead{"ab12", 42};
  const std::string path = (dir_ / "host.json").string();
  ASSERT_TRUE(Save(path, r));
  auto loaded = Load(path);
  ASSERT_TRUE(loaded && *loaded);
  ASSERT_TRUE((*loaded)->auditHead);
  EXPECT_EQ((*loaded)->auditHead->sha256, "ab12");
  EXPECT_EQ((*loaded)->auditHead->lines, 42u);
  // Saving over an existing record replaces it whole: the old head must not show through when the
  // new record has none.
  ASSERT_TRUE(Save(path, HostRecord{}));
  EXPECT_FALSE((*Load(path))->auditHead);
}

}  // namespace
}  // namespace kv::record

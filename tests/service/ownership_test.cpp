// The host record from install to uninstall, on folders of the test's own:
// an uninstall takes away what the install made and nothing that was there
// before it, puts back what it replaced, and keeps a file of its own that
// someone changed since (unless forced).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "internal/service/cleanup.hpp"
#include "internal/service/footprint.hpp"
#include "internal/service/ownership.hpp"
#include "internal/service/recorder.hpp"

namespace kv::service {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

class OwnershipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kv-owned-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    record_ = (root_ / "state" / "host.json").string();
    // The operator's: a data folder with a file and a folder the engine
    // would also use the name of, and a program the install replaces.
    write(root_ / "srv/data/keep.txt", "operator data");
    write(root_ / "srv/data/containers/mine", "operator's own containers folder");
    write(root_ / "bin/runc", "distribution runc");
    write(root_ / "etc/hostname", "host");
    footprint_.folders = {{(root_ / "srv/data").string(), kEngineData}, {(root_ / "etc/docker").string(), ""}};
    footprint_.files = {(root_ / "etc/docker/daemon.json").string(), (root_ / "bin/runc").string(),
                        (root_ / "bin/dockerd").string(), (root_ / "bin/never-written").string()};
  }
  void TearDown() override { fs::remove_all(root_); }

  // What an engine install does to these folders.
  void installStep() {
    write(root_ / "etc/docker/daemon.json", "{\"data-root\": \"/srv/data\"}");
    write(root_ / "bin/runc", "our runc");
    write(root_ / "bin/dockerd", "our dockerd");
    write(root_ / "srv/data/overlay2/layer", "image layer");
    write(root_ / "srv/data/engine-id", "id");
  }
  void install() {
    ChangeRecorder rec(record_);
    ASSERT_TRUE(rec.Open());
    ASSERT_TRUE(rec.Claim(footprint_));
    installStep();
    ASSERT_TRUE(rec.Settle(footprint_));
  }
  // What the components and the clean-up step of an uninstall do.
  std::vector<std::string> uninstall(bool force) {
    auto loaded = record::Load(record_);
    EXPECT_TRUE(loaded && *loaded);
    Ownership owned(**loaded, force);
    for (const char* p : {"bin/runc", "bin/dockerd"})
      if (owned.MayRemove((root_ / p).string())) fs::remove(root_ / p);
    EXPECT_TRUE(CleanUpOwned(owned, config::Config{}, [](const std::string&) {}));
    return owned.notes();
  }

  fs::path root_;
  std::string record_;
  Footprint footprint_;
};

TEST_F(OwnershipTest, UninstallRemovesOnlyWhatTheInstallMadeAndPutsBackWhatItReplaced) {
  install();
  const auto notes = uninstall(false);

  EXPECT_EQ(readAll(root_ / "srv/data/keep.txt"), "operator data");
  EXPECT_EQ(readAll(root_ / "srv/data/containers/mine"), "operator's own containers folder");
  EXPECT_EQ(readAll(root_ / "bin/runc"), "distribution runc");
  EXPECT_FALSE(fs::exists(root_ / "bin/runc.korvanta-orig"));
  for (const char* gone : {"srv/data/overlay2", "srv/data/engine-id", "bin/dockerd", "etc/docker"})
    EXPECT_FALSE(fs::exists(root_ / gone)) << gone;
  EXPECT_EQ(readAll(root_ / "etc/hostname"), "host") << "a folder that was there before stays";
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("kept " + (root_ / "srv/data").string() + ": it was there before"), std::string::npos)
      << notes[0];
}

// Only the original the install kept goes back: a link or another file put
// at its place since stays there, named, and the path stays empty.
TEST_F(OwnershipTest, AnOriginalReplacedSinceTheInstallIsNotPutBack) {
  const struct {
    const char* label;
    std::function<void(const fs::path&)> replace;
  } cases[] = {
      {"a link", [](const fs::path& kept) { fs::remove(kept), fs::create_symlink("/etc/shadow", kept); }},
      {"other bytes", [](const fs::path& kept) { write(kept, "someone else's runc"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write(root_ / "bin/runc", "distribution runc");
    fs::remove(record_);
    install();
    const fs::path kept = root_ / "bin/runc.korvanta-orig";
    c.replace(kept);
    auto loaded = record::Load(record_);
    ASSERT_TRUE(loaded && *loaded);
    Ownership owned(**loaded, false);
    fs::remove(root_ / "bin/runc");
    auto cleaned = CleanUpOwned(owned, config::Config{}, [](const std::string&) {});
    ASSERT_FALSE(cleaned);
    EXPECT_THAT(cleaned.error().message(), ::testing::HasSubstr("is not the file korvanta kept there"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "bin/runc")));
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept)));
    fs::remove(kept);
  }
}

TEST_F(OwnershipTest, AFileChangedSinceTheInstallIsKeptAndNamedUnlessForced) {
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "not forced");
    install();
    write(root_ / "etc/docker/daemon.json", "{\"debug\": true}");
    const auto notes = uninstall(force);
    const std::string daemon = (root_ / "etc/docker/daemon.json").string();
    EXPECT_EQ(fs::exists(daemon), !force);
    const bool named = std::any_of(notes.begin(), notes.end(), [&](const std::string& n) {
      return n.find("kept " + daemon + ": changed since korvanta wrote it") != std::string::npos;
    });
    EXPECT_EQ(named, !force);
    if (!force) {
      // What stays in the record lets a later forced uninstall finish.
      auto loaded = record::Load(record_);
      ASSERT_TRUE(loaded && *loaded);
      auto left = RemainingRecord(**loaded);
      ASSERT_TRUE(left);
      ASSERT_EQ(left->files.size(), 1u);
      EXPECT_EQ(left->files[0].path, daemon);
      fs::remove(daemon);
      fs::remove(root_ / "etc/docker");
      fs::remove(record_);
    }
  }
}

TEST_F(OwnershipTest, ARunKilledAfterItsClaimStillOwnsWhatItMadeOnTheRerun) {
  {
    ChangeRecorder killed(record_);
    ASSERT_TRUE(killed.Open());
    ASSERT_TRUE(killed.Claim(footprint_));
    installStep();  // and then killed: no Settle
  }
  install();  // the re-run sees the tool's files already there
  uninstall(false);
  EXPECT_FALSE(fs::exists(root_ / "bin/dockerd"));
  EXPECT_FALSE(fs::exists(root_ / "etc/docker"));
  EXPECT_EQ(readAll(root_ / "bin/runc"), "distribution runc");
  EXPECT_EQ(readAll(root_ / "srv/data/keep.txt"), "operator data");
}

TEST_F(OwnershipTest, AFileSeenThroughALinkedFolderIsOneFileAndNeverTakenForOurs) {
  // As /bin -> /usr/bin: the jq step looks at both names of the host's jq.
  write(root_ / "usr/bin/jq", "the distribution's jq");
  fs::create_directory_symlink(root_ / "usr/bin", root_ / "linkbin");
  Footprint jq;
  jq.files = {(root_ / "usr/bin/jq").string(), (root_ / "linkbin/jq").string()};
  ChangeRecorder rec(record_);
  ASSERT_TRUE(rec.Open());
  ASSERT_TRUE(rec.Claim(jq));
  ASSERT_TRUE(rec.Settle(jq));  // jq was there: the step skipped it
  EXPECT_TRUE(rec.current().files.empty());
  EXPECT_FALSE(fs::exists(root_ / "usr/bin/jq.korvanta-orig"));
  Ownership owned(rec.current(), false);
  EXPECT_FALSE(owned.MayRemove((root_ / "linkbin/jq").string()));
  EXPECT_EQ(readAll(root_ / "usr/bin/jq"), "the distribution's jq");
}

// A settled file's digest is taken from the record while its stamp holds;
// any write moves the stamp, so changed bytes are read again, and a file
// written too recently for its times to show a second write gets none.
TEST_F(OwnershipTest, ADigestIsReadAgainOnlyWhenTheFileMayHaveChanged) {
  const fs::path file = root_ / "bin/dockerd";
  write(file, "our dockerd");
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(StampOf(file.string(), now), "") << "written just now";
  const auto later = now + kStampSettle + std::chrono::seconds(1);
  record::FileEntry known{.path = file.string(), .sha256 = "recorded", .stamp = StampOf(file.string(), later)};
  ASSERT_NE(known.stamp, "");
  EXPECT_EQ(StampOf(file.string(), later), known.stamp);

  struct Case {
    const char* name;
    std::function<void()> change;
    bool readAgain;
  };
  const Case cases[] = {
      {"unchanged", [] {}, false},
      {"rewritten with bytes of the same size", [&] { std::ofstream(file) << "our dockerD"; }, true},
      {"replaced by a rename",
       [&] {
         write(root_ / "bin/other", "our dockerd");
         fs::rename(root_ / "bin/other", file);
       },
       true},
  };
  // Past the clock tick of the first write, as the settle window ensures
  // for a recorded stamp.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_EQ(KnownDigestOf(file.string(), &known) == "recorded", !c.readAgain);
  }
  EXPECT_EQ(KnownDigestOf(file.string(), nullptr), DigestOf(file.string()));
}

// The engine writes a key into its own configuration folder on its first
// start. Recorded as the tool's, it goes with the uninstall even from a
// folder that stays; one that was there before the install stays as it was.
TEST_F(OwnershipTest, TheEnginesOwnFileGoesUnlessItWasThereBefore) {
  const fs::path folder = root_ / "etc/engine";
  const fs::path key = folder / "key.json";
  write(folder / "operator.conf", "the operator's");
  Footprint engine{.files = {key.string()}, .folders = {{folder.string(), kConfigFolder}}};
  for (const char* before : {"", "{\"kid\": \"theirs\"}"}) {
    SCOPED_TRACE(*before ? "a key from before" : "no key before");
    fs::remove(record_);
    fs::remove(key);
    if (*before) write(key, before);
    ChangeRecorder rec(record_);
    ASSERT_TRUE(rec.Open());
    ASSERT_TRUE(rec.Claim(engine));
    if (!fs::exists(key)) write(key, "{\"kid\": \"ours\"}");  // the engine keeps a key it finds
    ASSERT_TRUE(rec.Settle(engine));
    uninstall(false);
    EXPECT_EQ(fs::exists(key), *before != '\0');
    if (*before) EXPECT_EQ(readAll(key), before);
    EXPECT_FALSE(fs::exists(key.string() + ".korvanta-orig"));
    EXPECT_EQ(readAll(folder / "operator.conf"), "the operator's");
  }
}

// The engine writes its key into /etc/docker whatever its configured folder.
TEST(EngineFootprintTest, TheEnginesKeyIsPartOfItsFootprintWhereverItsConfigurationIs) {
  for (const char* configPath : {"/etc/docker", "/srv/engine-conf"}) {
    SCOPED_TRACE(configPath);
    config::Config c;
    c.Docker.ConfigPath = configPath;
    c.Docker.BinRoot = "/usr/local/bin";
    c.Docker.DataRoot = "/data/docker";
    const Footprint f = StepFootprint(c, "Installing Docker");
    EXPECT_THAT(f.files, ::testing::Contains("/etc/docker/key.json"));
    EXPECT_THAT(f.files, ::testing::Contains(std::string(configPath) + "/daemon.json"));
    const auto claimed = std::count_if(f.folders.begin(), f.folders.end(),
                                       [](const auto& folder) { return folder.first == "/etc/docker"; });
    EXPECT_EQ(claimed, 1) << "the engine's own folder is claimed once, so a folder it makes goes again";
  }
}

TEST_F(OwnershipTest, WithoutARecordOnlyAKnownInstallIsTouched) {
  config::Config c;
  c.Docker.BinRoot = (root_ / "bin").string();
  Ownership none(c, /*legacyInstall=*/false);
  EXPECT_FALSE(none.MayRemove((root_ / "bin/runc").string()));
  EXPECT_TRUE(UninstallTargets(none, c).empty());
  Ownership legacy(c, /*legacyInstall=*/true);
  EXPECT_TRUE(legacy.MayRemove((root_ / "bin/runc").string()));
  EXPECT_FALSE(legacy.MayRemove((root_ / "srv/data/keep.txt").string()));
}

// Whatever a record says the tool made, an uninstall acts only on what a
// configured folder or file of the tool's could be. System paths reach only
// this predicate here, never a removal.
TEST(RecordPathsTest, ARecordNamingWhatKorvantaNeverMakesIsRefused) {
  using record::FileEntry;
  using record::FolderEntry;
  struct Case {
    const char* name;
    record::HostRecord record;
    const char* refused;  // a part of the problem told; nullptr: none
  };
  const auto folder = [](std::string path, std::string role, bool before = false) {
    return FolderEntry{.path = std::move(path), .existedBefore = before, .role = std::move(role)};
  };
  const auto file = [](std::string path, std::string original = "", bool before = false) {
    return FileEntry{.path = std::move(path), .existedBefore = before, .original = std::move(original)};
  };
  const Case cases[] = {
      {"an install's own",
       {.files = {file("/usr/local/bin/dockerd"), file("/usr/bin/runc", "/usr/bin/runc.korvanta-orig", true)},
        .folders = {folder("/var/lib/docker", kEngineData, true), folder("/etc/docker", kConfigFolder),
                    folder("/data", ""), folder("/var/lib", "", true)}},
       nullptr},
      {"the root as data", {.folders = {folder("/", kEngineData)}}, "/ is the root folder"},
      {"a top-level folder as configuration", {.folders = {folder("/etc", kConfigFolder)}}, "/etc is the top-level"},
      {"a system folder as data", {.folders = {folder("/var/lib", kRegistryData, true)}}, "/var/lib is the system"},
      {"a system folder written another way",
       {.folders = {folder("/usr/local/bin/", kConfigFolder)}},
       "is not written as the record keeps paths"},
      {"a path climbing out",
       {.folders = {folder("/srv/data/../../etc/ssl", kConfigFolder)}},
       "is not written as the record keeps paths"},
      {"a relative folder", {.folders = {folder("etc/ssl", kEngineData)}}, "etc/ssl"},
      {"a top-level folder as a file", {.files = {file("/home")}}, "/home is a folder no file"},
      {"an original kept elsewhere",
       {.files = {file("/etc/shadow", "/tmp/mine", true)}},
       "/tmp/mine is not where korvanta keeps the original of /etc/shadow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto problems = RecordPathProblems(c.record);
    if (c.refused == nullptr) {
      EXPECT_TRUE(problems.empty()) << problems.front();
      continue;
    }
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find(c.refused), std::string::npos) << problems[0];
  }
}

}  // namespace
}  // namespace kv::service

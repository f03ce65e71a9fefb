/*
 * Drives ImageOfflineManager with a scripted command runner, so the docker commands it issues can
 * be compared word for word without an engine. The fixture supplies a temporary archive folder, a
 * config with registry port 5000, a recording logger and a runner; tests that loop over cases
 * build a new runner per case so that recorded calls do not mix. Some tests load a whole folder,
 * others call the load step or the tag-and-push step alone. Archives hold dummy text, since what
 * docker would print comes from the script.
 */
#include "internal/core/images_offline.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>

#include "tests/support/configs.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/scripted_runner.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;
using kv::testing::RecordingLogger;
using kv::testing::ScriptedRunner;
using ::testing::ElementsAre;

const std::map<std::string, std::string> kImageMapping{{"nginx", "nginxinc/nginx-unprivileged"}};
// Spelled out in full as the key for scripted answers. A shorter key works too: {"docker", "load"}
// answers "docker load -i <path>".
const std::vector<std::string> kListImages{"docker", "images", "--format", "{{.Repository}}:{{.Tag}}"};

class ImageOfflineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the random suffix into this buffer, so it has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/kv-images-offline-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void addArchive(const std::string& name) { std::ofstream(dir_ / name) << "archive"; }
  void listImages(const std::string& listing) { runner_.on(kListImages, {.output = listing}); }

  // The manager gets the fixture's own runner_ and logger_, which is why a test can read their
  // records after this temporary is gone.
  ImageOfflineManager manager() { return ImageOfflineManager(config_, logger_, kImageMapping, runner_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
  config::Config config_ = kv::testing::withRegistryPort(5000);
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  ScriptedRunner runner_;
};

TEST_F(ImageOfflineTest, LoadsTagsAndPushesEachArchiveInNameOrder) {
  // Created in reverse, so the expected a-before-b order cannot come from the order of creation.
  addArchive("b#1");
  addArchive("a#1");
  fs::create_directory(dir_ / "notes");  // folders are not archives
  // The load's output is not scripted here, so the images are found through this listing.
  listImages("a:1\nb:1\n");
  ASSERT_TRUE(manager().LoadOfflineImages(dir_.string()));
  const std::string list = "docker images --format {{.Repository}}:{{.Tag}}";
  EXPECT_THAT(runner_.commandLines(),
              ElementsAre("docker load -i " + path("a#1"), list, "docker tag a:1 127.0.0.1:5000/a:1",
                          "docker push 127.0.0.1:5000/a:1", "docker load -i " + path("b#1"), list,
                          "docker tag b:1 127.0.0.1:5000/b:1", "docker push 127.0.0.1:5000/b:1"));
}

// The choice of the local image, seen through the cases: a single image named by the load wins,
// even under another name. Among several, the archive's exact reference comes first, then its
// repository with another tag: for web#2, {"web:1", "web:2", "other:2"} gives web:2 and
// {"other:2", "web:1"} gives web:1. When the load named nothing, the listing must hold the exact
// mapped reference; mysql:5.7 does not stand in for mysql:8.0.37.
TEST_F(ImageOfflineTest, TagsTheImageTheArchiveBrought) {
  struct Case {
    std::string label, fileName;
    std::vector<std::string> loaded;  // what `docker load` named
    std::string listing;
    std::string tagged;  // "" when the image is not found
  };
  const Case cases[] = {
      {"named by the load", "mysql#8.0.37", {"mysql:8.0.37"}, "mysql:5.7\nmysql:8.0.37\n", "mysql:8.0.37"},
      {"another tag of the repository is never taken", "mysql#8.0.37", {}, "mysql:5.7\n", ""},
      {"load named nothing: exact reference in the listing",
       "mysql#8.0.37",
       {},
       "mysql:5.7\nmysql:8.0.37\n",
       "mysql:8.0.37"},
      {"mapped repository",
       "nginx#1.26-alpine",
       {"nginxinc/nginx-unprivileged:1.26-alpine"},
       "",
       "nginxinc/nginx-unprivileged:1.26-alpine"},
      {"mapped repository from the listing",
       "nginx#1.26-alpine",
       {},
       "nginx:1.26-alpine\nnginxinc/nginx-unprivileged:1.26-alpine\n",
       "nginxinc/nginx-unprivileged:1.26-alpine"},
      {"an image id", "web#2", {"sha256:4f5e"}, "", "sha256:4f5e"},
      {"several named: the archive's own reference", "web#2", {"web:1", "web:2", "other:2"}, "", "web:2"},
      {"several named: its repository", "web#2", {"other:2", "web:1"}, "", "web:1"},
      {"the load decides even under another name", "web#2", {"webapp:2"}, "webapp:2\n", "webapp:2"},
      {"surrounding white space in the listing", "web#2", {}, "\n  web:2  \n\n", "web:2"},
      {"a repository of another name", "web#2", {}, "webapp:2\nother/web:2\n", ""},
      {"the mapped name is not looked up itself", "nginx#1.26", {}, "nginx:1.26\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedRunner runner;
    runner.on(kListImages, {.output = c.listing});
    ImageOfflineManager m(config_, logger_, kImageMapping, runner);
    auto s = m.tagAndPushOfflineImage(c.fileName, c.loaded);
    std::string local = c.fileName;
    // Turns web#2 into web:2, the name the image is pushed under.
    local[local.find('#')] = ':';
    if (c.tagged.empty()) {
      ASSERT_FALSE(s);
      const std::string name = c.fileName.substr(0, c.fileName.find('#'));
      // The error gives both names, so nginx#1.26 reports "nginx (repository:
      // nginxinc/nginx-unprivileged)".
      const std::string repo = kImageMapping.contains(name) ? kImageMapping.at(name) : name;
      EXPECT_EQ(s.error().message(), "could not find loaded image for " + name + " (repository: " + repo + ")");
      // One command ran, so neither a tag nor a push followed the failed lookup.
      EXPECT_EQ(runner.calls().size(), 1u);
    } else {
      ASSERT_TRUE(s) << s.error().message();
      // The wildcard takes the one command that runs ahead of the tag, also where the load has
      // already named the image.
      EXPECT_THAT(runner.commandLines(),
                  ElementsAre(::testing::_, "docker tag " + c.tagged + " 127.0.0.1:5000/" + local,
                              "docker push 127.0.0.1:5000/" + local));
    }
  }
}

// Just the "Loaded image:" and "Loaded image ID:" lines count. In the renaming case the first line
// also holds an image name and an id, and neither may be taken from it.
TEST_F(ImageOfflineTest, ReadsTheImagesALoadReports) {
  struct Case {
    std::string label, output;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"by name", "Loaded image: mysql:8.0.37\n", {"mysql:8.0.37"}},
      {"by id", "Loaded image ID: sha256:0123abcd\n", {"sha256:0123abcd"}},
      {"renamed old image first",
       "The image mysql:8.0.37 already exists, renaming the old one with ID sha256:aa to empty string\n"
       "Loaded image: mysql:8.0.37\n",
       {"mysql:8.0.37"}},
      {"two images", "Loaded image: a:1\nLoaded image: b:2\n", {"a:1", "b:2"}},
      {"progress lines only", "Loading layer  1.2MB/1.2MB\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedRunner runner;
    runner.on({"docker", "load"}, {.output = c.output});
    ImageOfflineManager m(config_, logger_, kImageMapping, runner);
    // The path goes no further than the scripted command; the test makes no file there.
    auto loaded = m.loadOfflineImage("/images/x#1");
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, c.want);
  }
}

// The name is split after the load and the listing, so a file without '#' still costs two commands
// and fails in the tag-and-push step.
TEST_F(ImageOfflineTest, ArchiveWithoutHashIsLoadedThenRejected) {
  addArchive("busybox.tar");
  auto s = manager().LoadOfflineImages(dir_.string());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to tag and push image busybox.tar: invalid image name format: busybox.tar");
  EXPECT_THAT(runner_.commandLines(),
              ElementsAre("docker load -i " + path("busybox.tar"), "docker images --format {{.Repository}}:{{.Tag}}"));
}

TEST_F(ImageOfflineTest, FirstFailureStopsTheLoad) {
  addArchive("a#1");
  addArchive("b#1");
  listImages("a:1\nb:1");
  struct Case {
    std::vector<std::string> failing;
    std::string error;
  };
  const Case cases[] = {
      {{"docker", "load"}, "failed to load image a#1: docker load failed: exit status 1, output: oops"},
      {kListImages, "failed to tag and push image a#1: failed to list images: exit status 1, output: oops"},
      {{"docker", "tag"}, "failed to tag and push image a#1: failed to tag image: exit status 1, output: oops"},
      {{"docker", "push"}, "failed to tag and push image a#1: failed to push image: exit status 1, output: oops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ScriptedRunner runner;
    runner.on(kListImages, {.output = "a:1\nb:1"});
    // Added after the listing's normal answer: in the kListImages case both name the same command,
    // and the later answer has to win for the error to appear.
    runner.on(c.failing, {.exitCode = 1, .output = "oops"});
    ImageOfflineManager m(config_, logger_, kImageMapping, runner);
    auto s = m.LoadOfflineImages(dir_.string());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
    // a#1 comes first by name, so a command that mentions b#1 would mean the load went on after
    // the failure.
    for (const auto& line : runner.commandLines()) EXPECT_EQ(line.find("b#1"), std::string::npos) << line;
  }
}

// A fifo without a writer would block whoever opens it for reading, so the type has to be checked
// before docker gets the path. A link to a folder is refused as well, though a real folder without
// '#' is passed over.
TEST_F(ImageOfflineTest, AnArchiveThatIsNotARegularFileStopsBeforeDocker) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"fifo#1", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder-link#1",
       [this](const fs::path& p) {
         // The target is a plain folder and is passed over, which leaves the link as the entry
         // that fails.
         fs::create_directory(dir_ / "elsewhere");
         fs::create_directory_symlink(dir_ / "elsewhere", p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty folder. A leftover fifo#1 sorts before folder-link#1 and
    // would fail in its place.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    c.make(dir_ / c.name);
    ScriptedRunner runner;
    ImageOfflineManager m(config_, logger_, kImageMapping, runner);
    auto s = m.LoadOfflineImages(dir_.string());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "failed to load image " + c.name + ": " + path(c.name) + " is not a regular file");
    EXPECT_TRUE(runner.calls().empty());
  }
}

TEST_F(ImageOfflineTest, MissingDirectoryFailsBeforeAnyDockerCall) {
  const std::string missing = path("absent");
  auto s = manager().LoadOfflineImages(missing);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "image directory not found: stat " + missing + ": No such file or directory");
  EXPECT_TRUE(runner_.calls().empty());
}

TEST_F(ImageOfflineTest, EmptyDirectorySucceedsWithoutDocker) {
  // A folder does not count as an archive, so this directory is empty as far as the load is
  // concerned.
  fs::create_directory(dir_ / "only-a-folder");
  ASSERT_TRUE(manager().LoadOfflineImages(dir_.string()));
  EXPECT_TRUE(runner_.calls().empty());
}

TEST_F(ImageOfflineTest, LogsDockerLoadOutputAndTheResult) {
  addArchive("a#1");
  runner_.on({"docker", "load"}, {.output = "Loaded image: a:1\n"});
  listImages("a:1");
  ASSERT_TRUE(manager().LoadOfflineImages(dir_.string()));
  // The whole sequence is compared, so an added or reordered message breaks this test. Docker's
  // output is logged raw, with its line end.
  EXPECT_THAT(logger_->messages(), ElementsAre("Loading offline images...", "Loading image from " + path("a#1") + "...",
                                               "Docker load output: Loaded image: a:1\n", "Found loaded image: a:1",
                                               "Successfully tagged and pushed image a:1",
                                               "Successfully loaded and pushed image from " + path("a#1")));
}

}  // namespace
}  // namespace kv::core

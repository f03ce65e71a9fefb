// The image components against a real engine and real registries: the
// bundle's dockerd, the local registry on 127.0.0.1:5000 (the address the
// components push to) and a "remote" registry with a password. Runs inside
// the sandbox (fixed port 5000, /run/docker.sock).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "internal/core/images_offline.hpp"
#include "internal/core/images_online.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/servers.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using kv::testing::RecordingLogger;
namespace ts = kv::testsupport;

const std::string kRemoteUser = "deployer";
const std::string kRemotePassword = "Remote-Pa55";

// Runs a docker command the test relies on; a failure ends the test with
// docker's output.
void docker(const std::vector<std::string>& args) {
  auto out = ts::RunOutput("docker", args);
  ASSERT_TRUE(out) << out.error().message();
}

// The engine and both registries, started once for the whole suite.
class ImageServersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto engine = ts::Dockerd::Start();
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = std::move(*engine);
    auto local = ts::Registry::Start({.port = 5000});
    ASSERT_TRUE(local) << local.error().message();
    local_ = std::move(*local);
    auto remote = ts::Registry::Start({.user = kRemoteUser, .password = kRemotePassword});
    ASSERT_TRUE(remote) << remote.error().message();
    remote_ = std::move(*remote);

    // The smallest image of the bundle is the content of every test image.
    std::vector<fs::path> archives;
    for (const auto& e : fs::directory_iterator(ts::BundleArchDir() + "/images")) archives.push_back(e.path());
    ASSERT_FALSE(archives.empty()) << "the bundle has no images";
    const auto smallest = *std::min_element(archives.begin(), archives.end(), [](const auto& a, const auto& b) {
      return fs::file_size(a) < fs::file_size(b);
    });
    auto loaded = ts::LoadImageArchive(smallest.string());
    ASSERT_TRUE(loaded) << loaded.error().message();
    const auto at = loaded->find("Loaded image: ");
    ASSERT_NE(at, std::string::npos) << *loaded;
    base_ = loaded->substr(at + 14, loaded->find('\n', at) - at - 14);
  }

  static void TearDownTestSuite() {
    remote_.reset();
    local_.reset();
    engine_.reset();
  }

  void SetUp() override {
    auto dir = ts::TempDir::Create("kv-images");
    ASSERT_TRUE(dir) << dir.error().message();
    dir_.emplace(std::move(*dir));
  }

  // Saves the base image under `reference` as an archive named fileName,
  // then forgets the reference so that loading the archive brings it back.
  void saveArchive(const std::string& reference, const std::string& fileName) {
    docker({"tag", base_, reference});
    docker({"save", "-o", *dir_ / fileName, reference});
    docker({"rmi", reference});
  }

  static std::vector<std::string> localCatalog() { return local_->Catalog().value_or(std::vector<std::string>{}); }
  static std::vector<std::string> localTags(const std::string& repo) {
    return local_->Tags(repo).value_or(std::vector<std::string>{});
  }

  static inline std::unique_ptr<ts::Dockerd> engine_;
  static inline std::unique_ptr<ts::Registry> local_, remote_;
  static inline std::string base_;
  std::optional<ts::TempDir> dir_;
  config::Config config_;
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
};

TEST_F(ImageServersTest, OfflineArchivesArePushedUnderTheirFileNames) {
  saveArchive("kv-web:1.0", "kv-web#1.0");
  saveArchive("nginxinc/nginx-unprivileged:1.26-alpine", "nginx#1.26-alpine");
  fs::create_directory(*dir_ / "checksums");  // a folder is skipped

  ImageOfflineManager offline(config_, logger_, {{"nginx", "nginxinc/nginx-unprivileged"}});
  auto s = offline.LoadOfflineImages(dir_->path());
  ASSERT_TRUE(s) << s.error().message();

  EXPECT_THAT(localCatalog(), Contains("kv-web"));
  EXPECT_THAT(localCatalog(), Contains("nginx"));
  EXPECT_THAT(localTags("nginx"), Contains("1.26-alpine"));
  EXPECT_THAT(localTags("kv-web"), Contains("1.0"));
}

TEST_F(ImageServersTest, OfflineLoadStopsAtAFileThatIsNoArchive) {
  saveArchive("kv-first:1", "kv-first#1");
  std::ofstream(*dir_ / "notes") << "not an image\n";
  saveArchive("kv-never:1", "zz-never#1");

  ImageOfflineManager offline(config_, logger_, {});
  auto s = offline.LoadOfflineImages(dir_->path());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("failed to load image notes: docker load failed: exit status 1, output: "))
      << s.error().message();
  EXPECT_THAT(localCatalog(), Contains("kv-first"));  // the archive before it stays pushed
  EXPECT_THAT(localCatalog(), Not(Contains("zz-never")));
}

class OnlinePullTest : public ImageServersTest {
 protected:
  void SetUp() override {
    ImageServersTest::SetUp();
    config_.Download.RegistryHost = remote_->address();
    config_.Download.RegistryNamespace = "pellomar";
    config_.Download.RegistryUsername = kRemoteUser;
    config_.Download.RegistryPassword = kRemotePassword;
  }

  ImageOnlineManager manager() { return ImageOnlineManager(config_, logger_, {{"x86_64", "amd64"}, {"aarch64", "arm64"}}); }

  // Puts the base image into the remote registry as namespace/image.
  void publish(const std::string& image) {
    const std::string remote = remote_->address() + "/pellomar/" + image;
    auto login = ts::RunOutput("docker", {"login", "--username=" + kRemoteUser, "--password-stdin", remote_->address()},
                               kRemotePassword);
    ASSERT_TRUE(login) << login.error().message();
    docker({"tag", base_, remote});
    docker({"push", remote});
    docker({"rmi", remote});
    docker({"logout", remote_->address()});
  }
};

TEST_F(OnlinePullTest, CopiesImagesFromTheRemoteRegistry) {
  const std::string arch = kImageArch;
  publish("kv-api-" + arch + ":2.0");
  publish("kv-db-" + arch + ":8");
  config_.Download.Images = std::vector<std::string>{"kv-api#2.0", "kv-absent#1", "kv-db#8"};

  auto s = manager().PullOnlineImages();
  ASSERT_FALSE(s);
  const std::string& msg = s.error().message();
  EXPECT_TRUE(msg.starts_with("failed to process some images:\nfailed to process image kv-absent#1: failed to pull "
                              "image " + remote_->address() + "/pellomar/kv-absent-" + arch + ":1: exit status 1, output: "))
      << msg;
  EXPECT_EQ(msg.find("failed to process image ", msg.find("kv-absent#1")), std::string::npos) << msg;  // only one

  EXPECT_THAT(localCatalog(), Contains("kv-api-" + arch));
  EXPECT_THAT(localCatalog(), Contains("kv-db-" + arch));
  EXPECT_THAT(localTags("kv-api-" + arch), Contains("2.0"));
}

TEST_F(OnlinePullTest, WrongPasswordStopsBeforeAnyPull) {
  config_.Download.RegistryPassword = "wrong-password";
  config_.Download.Images = std::vector<std::string>{"kv-api#2.0"};
  auto s = manager().PullOnlineImages();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with(
      "failed to login to registry: failed to login to registry: exit status 1, output: "))
      << s.error().message();
  EXPECT_THAT(s.error().message(), Not(HasSubstr("wrong-password")));
  for (const auto& line : logger_->messages()) EXPECT_THAT(line, Not(HasSubstr("Pulling image")));
}

}  // namespace
}  // namespace kv::core

// The image components against the real programs: the bundle's dockerd, the
// local registry on 127.0.0.1:5000 (where the components push) and a
// "remote" registry with htpasswd authentication on another port, all on
// loopback inside the test's own sandbox. Test images are made here with
// `docker import`, each with its own content so that an image pushed under
// the wrong name is caught by its id.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/core/images_offline.hpp"
#include "internal/core/images_online.hpp"
#include "internal/pkg/registry/manifest.hpp"
#include "internal/pkg/registry/save.hpp"
#include "tests/support/configs.hpp"
#include "tests/support/image_fixtures.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/servers.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;
namespace ts = kv::testsupport;
using namespace std::chrono_literals;
using kv::testing::RecordingLogger;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kRemoteUser = "deployer";
const std::string kRemotePassword = "Remote-Pa55 'quoted'";
const std::string kNamespace = "pellomar";

std::string docker(const std::vector<std::string>& args, const std::string& input = "") {
  auto out = ts::RunOutput("docker", args, input);
  EXPECT_TRUE(out) << out.error().message();
  return out.value_or("");
}

std::string imageId(const std::string& ref) {
  std::string id = docker({"image", "inspect", "-f", "{{.Id}}", ref});
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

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
  }

  static void TearDownTestSuite() {
    remote_.reset();
    local_.reset();
    engine_.reset();
  }

  void SetUp() override {
    if (!engine_ || !local_ || !remote_) GTEST_SKIP() << "servers did not start";
    auto dir = ts::TempDir::Create("kv-images");
    ASSERT_TRUE(dir) << dir.error().message();
    dir_.emplace(std::move(*dir));
  }

  // A one-file image whose content (and so id) is its own; returns the id.
  std::string makeImage(const std::string& ref) {
    const std::string root = *dir_ / ("rootfs-" + std::to_string(serial_++));
    fs::create_directories(root);
    std::ofstream(root + "/marker") << ref << "\n";
    const std::string tar = root + ".tar";
    auto packed = ts::RunOutput("tar", {"-cf", tar, "-C", root, "."});
    EXPECT_TRUE(packed) << packed.error().message();
    docker({"import", tar, ref});
    return imageId(ref);
  }

  // Saves `ref` into the test folder as fileName and forgets the reference,
  // so that only loading the archive brings it back.
  void saveArchive(const std::string& ref, const std::string& fileName) {
    docker({"save", "-o", *dir_ / fileName, ref});
    docker({"rmi", ref});
  }

  // The id the local registry serves for ref (pulled back into the engine).
  static std::string idInLocalRegistry(const std::string& ref) {
    const std::string local = "127.0.0.1:5000/" + ref;
    ts::RunOutput("docker", {"rmi", local}).value_or("");
    docker({"pull", local});
    return imageId(local);
  }

  static inline std::unique_ptr<ts::Dockerd> engine_;
  static inline std::unique_ptr<ts::Registry> local_, remote_;
  static inline int serial_ = 0;
  std::optional<ts::TempDir> dir_;
  config::Config config_ = kv::testing::withRegistryPort(5000);
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
};

// ---------------------------------------------------------------------------
// Offline.

using OfflineLoadTest = ImageServersTest;
const std::map<std::string, std::string> kImageMapping{{"nginx", "nginxinc/nginx-unprivileged"}};

TEST_F(OfflineLoadTest, ArchivesLoadTagAndPushInNameOrder) {
  const std::string b = makeImage("kv-b:1");
  const std::string a = makeImage("kv-a:1");
  const std::string web = makeImage("nginxinc/nginx-unprivileged:1.26-alpine");
  saveArchive("kv-b:1", "kv-b#1");
  saveArchive("kv-a:1", "kv-a#1");
  saveArchive("nginxinc/nginx-unprivileged:1.26-alpine", "nginx#1.26-alpine");
  // Only the archives, and a folder that is not one; the image sources of
  // makeImage stay out.
  const std::string only = *dir_ / "archives";
  fs::create_directory(only);
  for (const char* n : {"kv-b#1", "kv-a#1", "nginx#1.26-alpine"}) fs::rename(*dir_ / n, only + "/" + n);
  fs::create_directory(only + "/checksums");

  ImageOfflineManager offline(config_, logger_, kImageMapping);

  auto s = offline.LoadOfflineImages(only);
  ASSERT_TRUE(s) << s.error().message();
  // Straight into the registry: the engine got no copy of any archive.
  for (const char* ref : {"kv-a:1", "kv-b:1", "nginxinc/nginx-unprivileged:1.26-alpine"}) {
    EXPECT_FALSE(ts::RunOutput("docker", {"image", "inspect", ref})) << ref << " is in the engine";
  }
  // `docker pull` from the local registry gives the id `docker load` gives.
  EXPECT_EQ(idInLocalRegistry("kv-a:1"), a);
  EXPECT_EQ(idInLocalRegistry("kv-b:1"), b);
  // The nginx archive holds the unprivileged image; it is pushed as nginx.
  EXPECT_EQ(idInLocalRegistry("nginx:1.26-alpine"), web);
  EXPECT_THAT(logger_->messages(), Contains("Found loaded image: nginxinc/nginx-unprivileged:1.26-alpine"));
}

TEST_F(OfflineLoadTest, AnOlderTagOfTheSameRepositoryIsNeverPushedInstead) {
  const std::string wanted = makeImage("mysql:8.0.37");
  saveArchive("mysql:8.0.37", "mysql#8.0.37");
  // Made later, so the engine lists it ahead of the archive's image. The
  // listing sorts on whole seconds of creation, so the two must not share one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string older = makeImage("mysql:5.7");
  ASSERT_NE(wanted, older);

  const std::string only = *dir_ / "archives";
  fs::create_directory(only);
  fs::rename(*dir_ / "mysql#8.0.37", only + "/mysql#8.0.37");
  ImageOfflineManager offline(config_, logger_, kImageMapping);
  auto s = offline.LoadOfflineImages(only);
  ASSERT_TRUE(s) << s.error().message();
  // The trap was set: the engine lists the older tag first.
  EXPECT_THAT(docker({"images", "--format", "{{.Repository}}:{{.Tag}}", "mysql"}), StartsWith("mysql:5.7\n"));
  EXPECT_EQ(idInLocalRegistry("mysql:8.0.37"), wanted);
  EXPECT_EQ(imageId("mysql:5.7"), older);  // untouched in the engine
}

TEST_F(OfflineLoadTest, AnArchiveSavedByIdIsPushedUnderItsFileName) {
  const std::string id = makeImage("kv-byid-source:1");
  const std::string only = *dir_ / "archives";
  fs::create_directory(only);
  docker({"save", "-o", only + "/kv-byid#1", id});
  docker({"rmi", "kv-byid-source:1"});

  ImageOfflineManager offline(config_, logger_, kImageMapping);
  auto s = offline.LoadOfflineImages(only);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(idInLocalRegistry("kv-byid:1"), id);
}

TEST_F(OfflineLoadTest, AnArchiveWithoutHashIsRejectedBeforeAnythingIsLoaded) {
  const std::string id = makeImage("kv-nohash:1");
  const std::string only = *dir_ / "archives";
  fs::create_directory(only);
  docker({"save", "-o", only + "/kv-nohash.tar", "kv-nohash:1"});
  docker({"rmi", "kv-nohash:1"});

  ImageOfflineManager offline(config_, logger_, kImageMapping);
  auto s = offline.LoadOfflineImages(only);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "failed to tag and push image kv-nohash.tar: invalid image name format: kv-nohash.tar");
  EXPECT_FALSE(ts::RunOutput("docker", {"image", "inspect", id}));  // the engine never saw it
  EXPECT_THAT(local_->Catalog().value_or(std::vector<std::string>{}), Not(Contains("kv-nohash")));
}

TEST_F(OfflineLoadTest, AFileThatIsNoArchiveStopsTheLoad) {
  makeImage("kv-first:1");
  makeImage("kv-never:1");
  const std::string only = *dir_ / "archives";
  fs::create_directory(only);
  docker({"save", "-o", only + "/kv-first#1", "kv-first:1"});
  docker({"save", "-o", only + "/zz-never#1", "kv-never:1"});
  std::ofstream(only + "/notes#1") << "not an image\n";

  ImageOfflineManager offline(config_, logger_, {});
  auto s = offline.LoadOfflineImages(only);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), StartsWith("failed to load image notes#1: "));
  EXPECT_THAT(local_->Tags("kv-first").value_or(std::vector<std::string>{}), Contains("1"));
  EXPECT_THAT(local_->Catalog().value_or(std::vector<std::string>{}), Not(Contains("zz-never")));
}


// ---------------------------------------------------------------------------
// Online.

class OnlinePullTest : public ImageServersTest {
 protected:
  void SetUp() override {
    ImageServersTest::SetUp();
    if (IsSkipped()) return;
    config_.Download.RegistryHost = remote_->address();
    config_.Download.RegistryNamespace = kNamespace;
    config_.Download.RegistryUsername = kRemoteUser;
    config_.Download.RegistryPassword = kRemotePassword;
    // Every test logs in (or fails to) on its own.
    ts::RunOutput("docker", {"logout", remote_->address()}).value_or("");
  }

  // Puts an image of its own into the remote registry as
  // namespace/<name>-<arch>:<tag>, and drops every local trace of it.
  std::string publish(const std::string& name, const std::string& tag) {
    const std::string remote =
        remote_->address() + "/" + kNamespace + "/" + name + "-" + std::string(kImageArch) + ":" + tag;
    const std::string id = makeImage(remote);
    docker({"login", "--username=" + kRemoteUser, "--password-stdin", remote_->address()}, kRemotePassword);
    docker({"push", remote});
    docker({"logout", remote_->address()});
    docker({"rmi", remote});
    return id;
  }

  ImageOnlineManager manager() {
    return ImageOnlineManager(config_, logger_, {{"x86_64", "amd64"}, {"aarch64", "arm64"}});
  }
};

// Images an engine pushed (gzip layers, the engine's own manifest) are
// copied registry to registry and pull back with the ids they had.
TEST_F(OnlinePullTest, AllImagesEndUpInTheLocalRegistry) {
  const std::string arch = kImageArch;
  std::map<std::string, std::string> ids;
  ids["kv-api#2.0"] = publish("kv-api", "2.0");
  ids["kv-db#8.0.37"] = publish("kv-db", "8.0.37");
  ids["kv-web#1.26-alpine"] = publish("kv-web", "1.26-alpine");
  config_.Download.Images = std::vector<std::string>{"kv-api#2.0", "kv-db#8.0.37", "kv-web#1.26-alpine"};

  auto s = manager().PullOnlineImages();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_THAT(local_->Tags("kv-api-" + arch).value_or(std::vector<std::string>{}), ElementsAre("2.0"));
  EXPECT_THAT(local_->Tags("kv-web-" + arch).value_or(std::vector<std::string>{}), ElementsAre("1.26-alpine"));
  EXPECT_EQ(idInLocalRegistry("kv-db-" + arch + ":8.0.37"), ids["kv-db#8.0.37"]);
  EXPECT_EQ(idInLocalRegistry("kv-api-" + arch + ":2.0"), ids["kv-api#2.0"]);
  EXPECT_THAT(logger_->messages(), Contains("Successfully completed all image downloads"));
  for (const auto& line : logger_->messages()) EXPECT_THAT(line, Not(HasSubstr("Pa55")));
}

// What `bundle create` writes from a registry: an archive the engine loads
// with the image's own id, and that loads straight into a registry with the
// manifest the remote one served.
TEST_F(OnlinePullTest, ASavedImageLoadsWithDockerLoadAndStraightIntoTheRegistry) {
  const std::string repository = kNamespace + "/kv-saved-" + std::string(kImageArch);
  const std::string id = publish("kv-saved", "1");
  const registry::Client remote("http://" + remote_->address(), {kRemoteUser, kRemotePassword});
  auto image = registry::ResolveImage(remote, repository, "1", kImageArch);
  ASSERT_TRUE(image) << image.error().message();
  const std::string reference = "kv-saved-" + std::string(kImageArch) + ":1";
  const std::string only = *dir_ / "archives";
  fs::create_directory(only);
  const std::string archive = only + "/kv-saved#1";
  auto saved = registry::SaveImage(remote, repository, *image, reference, archive, archive + ".partial");
  ASSERT_TRUE(saved) << saved.error().message();

  const std::string loaded = docker({"load", "-i", archive});
  EXPECT_THAT(loaded, HasSubstr("Loaded image: " + reference));
  EXPECT_EQ(imageId(reference), id);
  docker({"rmi", reference});

  ImageOfflineManager offline(config_, logger_, {});
  auto s = offline.LoadOfflineImages(only);
  ASSERT_TRUE(s) << s.error().message();
  auto local = registry::Client("http://127.0.0.1:5000").GetManifest("kv-saved", "1");
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(local->digest, image->manifest.digest);
  EXPECT_EQ(idInLocalRegistry("kv-saved:1"), id);
}

// The arm64 entry of a multi-architecture list, saved the way
// `bundle create --arch aarch64` saves it, loads with `docker load` under
// its config's id (the engine does not check the architecture on load).
TEST_F(OnlinePullTest, TheArm64EntryOfAListIsSavedAndLoads) {
  const registry::Client remote("http://" + remote_->address(), {kRemoteUser, kRemotePassword});
  const std::string repository = kNamespace + "/kv-list-arm64";
  nlohmann::json list = {{"schemaVersion", 2}, {"mediaType", registry::kDockerManifestList}, {"manifests", nlohmann::json::array()}};
  std::map<std::string, std::string> configs;  // arch -> config digest
  for (const std::string arch : {"amd64", "arm64"}) {
    const auto img = ts::MakeTestImage("list-" + arch, 2, arch);
    auto m = ts::PublishImage(remote, repository, "only-" + arch, img);
    ASSERT_TRUE(m) << m.error().message();
    configs[arch] = img.configDigest();
    list["manifests"].push_back({{"mediaType", registry::kDockerManifest}, {"size", m->bytes.size()},
                                 {"digest", m->digest}, {"platform", {{"os", "linux"}, {"architecture", arch}}}});
  }
  ASSERT_TRUE(remote.PutManifest(repository, "1", {registry::kDockerManifestList, list.dump(), ""}));

  auto image = registry::ResolveImage(remote, repository, "1", "arm64");
  ASSERT_TRUE(image) << image.error().message();
  const std::string archive = *dir_ / "kv-list-arm64#1";
  ASSERT_TRUE(registry::SaveImage(remote, repository, *image, "kv-list-arm64:1", archive, archive + ".partial"));
  EXPECT_THAT(docker({"load", "-i", archive}), HasSubstr("Loaded image: kv-list-arm64:1"));
  EXPECT_EQ(imageId("kv-list-arm64:1"), configs["arm64"]);
}

}  // namespace
}  // namespace kv::core

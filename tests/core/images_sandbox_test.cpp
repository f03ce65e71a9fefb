// The image components against the real programs: the bundle's dockerd, the
// local registry on 127.0.0.1:5000 (where the components push) and a
// "remote" registry with htpasswd authentication on another port, all on
// loopback inside the test's own sandbox. Test images are made here with
// `docker import`, each with its own content so that an image pushed under
// the wrong name is caught by its id.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "internal/core/images_offline.hpp"
#include "internal/core/images_online.hpp"
#include "tests/support/configs.hpp"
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
using ::testing::UnorderedElementsAreArray;

const std::string kRemoteUser = "deployer";
const std::string kRemotePassword = "Remote-Pa55 'quoted'";
const std::string kNamespace = "pellomar";

// The real runner, watched: every argument vector is recorded, and the
// docker pull/tag/push calls running at one moment are counted. With a gate
// set, the first pulls wait (bounded) until that many are running together,
// so that a missing limit on parallel images would show.
class ObservingRunner final : public utils::ProcessRunner {
 public:
  explicit ObservingRunner(int gate = 0) : gate_(gate) {}

  Result<utils::ProcessResult> run(const utils::Command& cmd) override {
    const bool counted = cmd.program == "docker" && !cmd.args.empty() &&
                         (cmd.args[0] == "pull" || cmd.args[0] == "tag" || cmd.args[0] == "push");
    {
      std::unique_lock lock(mu_);
      std::vector<std::string> argv{cmd.program};
      argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
      calls_.push_back(argv);
      if (counted) {
        maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
        if (gate_ > 0 && inFlight_ >= gate_) gateOpen_ = true;
        cv_.notify_all();
        if (gate_ > 0 && cmd.args[0] == "pull") cv_.wait_for(lock, 20s, [this] { return gateOpen_; });
      }
    }
    auto result = utils::defaultRunner().run(cmd);
    if (counted) {
      std::lock_guard lock(mu_);
      --inFlight_;
    }
    return result;
  }

  Result<std::unique_ptr<utils::Child>> start(const utils::Command& cmd) override {
    return utils::defaultRunner().start(cmd);
  }

  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The first word after "docker" of each docker call that matches `verb`,
  // followed by its last argument.
  std::vector<std::string> lastArgsOf(const std::string& verb) const {
    std::vector<std::string> out;
    for (const auto& c : calls()) {
      if (c.size() >= 2 && c[0] == "docker" && c[1] == verb) out.push_back(c.back());
    }
    return out;
  }
  int maxInFlight() const {
    std::lock_guard lock(mu_);
    return maxInFlight_;
  }

 private:
  const int gate_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<std::string>> calls_;
  int inFlight_ = 0;
  int maxInFlight_ = 0;
  bool gateOpen_ = false;
};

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

  ObservingRunner runner;
  ImageOfflineManager offline(config_, logger_, kImageMapping, runner);

  auto s = offline.LoadOfflineImages(only);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_THAT(runner.lastArgsOf("push"),
              ElementsAre("127.0.0.1:5000/kv-a:1", "127.0.0.1:5000/kv-b:1", "127.0.0.1:5000/nginx:1.26-alpine"));
  EXPECT_THAT(runner.lastArgsOf("load"), ElementsAre(only + "/kv-a#1", only + "/kv-b#1", only + "/nginx#1.26-alpine"));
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

TEST_F(OfflineLoadTest, AnArchiveWithoutHashIsRejectedAfterItsLoad) {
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
  EXPECT_EQ(imageId("kv-nohash:1"), id);  // it was loaded all the same
  EXPECT_THAT(local_->Catalog().value_or(std::vector<std::string>{}), Not(Contains("kv-nohash")));
}

TEST_F(OfflineLoadTest, AFileThatIsNoArchiveStopsTheLoad) {
  makeImage("kv-first:1");
  makeImage("kv-never:1");
  const std::string only = *dir_ / "archives";
  fs::create_directory(only);
  docker({"save", "-o", only + "/kv-first#1", "kv-first:1"});
  docker({"save", "-o", only + "/zz-never#1", "kv-never:1"});
  std::ofstream(only + "/notes") << "not an image\n";

  ObservingRunner runner;
  ImageOfflineManager offline(config_, logger_, {}, runner);
  auto s = offline.LoadOfflineImages(only);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(),
              StartsWith("failed to load image notes: docker load failed: exit status 1, output: "));
  EXPECT_THAT(local_->Tags("kv-first").value_or(std::vector<std::string>{}), Contains("1"));
  EXPECT_THAT(runner.lastArgsOf("load"), ElementsAre(only + "/kv-first#1", only + "/notes"));
  EXPECT_THAT(local_->Catalog().value_or(std::vector<std::string>{}), Not(Contains("zz-never")));
}

TEST_F(OfflineLoadTest, AMissingFolderFailsBeforeAnyDockerCall) {
  const std::string missing = *dir_ / "no-such-folder";
  ObservingRunner runner;
  ImageOfflineManager offline(config_, logger_, kImageMapping, runner);
  auto s = offline.LoadOfflineImages(missing);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "image directory not found: stat " + missing + ": No such file or directory");
  EXPECT_TRUE(runner.calls().empty());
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

  ImageOnlineManager manager(utils::ProcessRunner& runner) {
    return ImageOnlineManager(config_, logger_, {{"x86_64", "amd64"}, {"aarch64", "arm64"}}, runner);
  }

  void expectPasswordNowhere(const ObservingRunner& runner, const std::string& error = "") {
    for (const auto& argv : runner.calls()) {
      for (const auto& arg : argv) EXPECT_THAT(arg, Not(HasSubstr("Pa55"))) << "argument vector";
    }
    for (const auto& line : logger_->messages()) EXPECT_THAT(line, Not(HasSubstr("Pa55"))) << "log line";
    EXPECT_THAT(error, Not(HasSubstr("Pa55")));
  }
};

TEST_F(OnlinePullTest, AllImagesEndUpInTheLocalRegistry) {
  const std::string arch = kImageArch;
  std::map<std::string, std::string> ids;
  ids["kv-api#2.0"] = publish("kv-api", "2.0");
  ids["kv-db#8.0.37"] = publish("kv-db", "8.0.37");
  ids["kv-web#1.26-alpine"] = publish("kv-web", "1.26-alpine");
  config_.Download.Images = std::vector<std::string>{"kv-api#2.0", "kv-db#8.0.37", "kv-web#1.26-alpine"};

  ObservingRunner runner;
  auto s = manager(runner).PullOnlineImages();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_THAT(local_->Tags("kv-api-" + arch).value_or(std::vector<std::string>{}), ElementsAre("2.0"));
  EXPECT_THAT(local_->Tags("kv-db-" + arch).value_or(std::vector<std::string>{}), ElementsAre("8.0.37"));
  EXPECT_THAT(local_->Tags("kv-web-" + arch).value_or(std::vector<std::string>{}), ElementsAre("1.26-alpine"));
  EXPECT_EQ(idInLocalRegistry("kv-db-" + arch + ":8.0.37"), ids["kv-db#8.0.37"]);
  // One login, before anything else, with the password on standard input.
  const auto calls = runner.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_THAT(calls.front(),
              ElementsAre("docker", "login", "--username=" + kRemoteUser, "--password-stdin", remote_->address()));
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.size() > 1 && c[1] == "login"; }),
            1);
  EXPECT_THAT(logger_->messages(), Contains("Successfully completed all image downloads"));
  expectPasswordNowhere(runner);
}

TEST_F(OnlinePullTest, AWrongPasswordFailsWithTheLoginMessageTwice) {
  config_.Download.RegistryPassword = "Wrong-Pa55";
  config_.Download.Images = std::vector<std::string>{"kv-api#2.0"};
  ObservingRunner runner;
  auto s = manager(runner).PullOnlineImages();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(),
              StartsWith("failed to login to registry: failed to login to registry: exit status 1, output: "));
  EXPECT_EQ(runner.calls().size(), 1u) << "nothing is pulled after a failed login";
  expectPasswordNowhere(runner, s.error().message());
}

TEST_F(OnlinePullTest, AnEmptyImageListFailsAfterTheLogin) {
  config_.Download.Images = std::vector<std::string>{};
  ObservingRunner runner;
  auto s = manager(runner).PullOnlineImages();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no images specified for download");
  ASSERT_EQ(runner.calls().size(), 1u);
  EXPECT_EQ(runner.calls()[0][1], "login");
  EXPECT_THAT(logger_->messages(), Contains("Successfully logged in to Docker registry"));
}

TEST_F(OnlinePullTest, SevenImagesWithTwoBadOnesAreAllAttemptedFiveAtATime) {
  const std::string arch = kImageArch;
  std::vector<std::string> specs;
  for (int i = 1; i <= 5; ++i) {
    publish("kv-many" + std::to_string(i), "1");
    specs.push_back("kv-many" + std::to_string(i) + "#1");
  }
  // Two specifications the remote registry has no image for.
  specs.insert(specs.begin() + 1, "kv-ghost#1");
  specs.push_back("kv-phantom#2");
  config_.Download.Images = specs;

  ObservingRunner runner(/*gate=*/5);
  auto s = manager(runner).PullOnlineImages();
  ASSERT_FALSE(s);
  const std::string& msg = s.error().message();
  EXPECT_THAT(msg, StartsWith("failed to process some images:\nfailed to process image kv-"));
  EXPECT_EQ(count(msg, "failed to process image "), 2u) << msg;
  EXPECT_THAT(msg, HasSubstr("failed to process image kv-ghost#1: failed to pull image " + remote_->address() + "/" +
                             kNamespace + "/kv-ghost-" + arch + ":1: exit status 1, output: "));
  EXPECT_THAT(msg, HasSubstr("failed to process image kv-phantom#2: failed to pull image " + remote_->address() + "/" +
                             kNamespace + "/kv-phantom-" + arch + ":2: exit status 1, output: "));

  std::vector<std::string> wantPulls;
  for (const auto& spec : specs) {
    const auto hash = spec.find('#');
    wantPulls.push_back(remote_->address() + "/" + kNamespace + "/" + spec.substr(0, hash) + "-" + arch + ":" +
                        spec.substr(hash + 1));
  }
  EXPECT_THAT(runner.lastArgsOf("pull"), UnorderedElementsAreArray(wantPulls));
  EXPECT_EQ(runner.maxInFlight(), kMaxConcurrentImages);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_THAT(local_->Tags("kv-many" + std::to_string(i) + "-" + arch).value_or(std::vector<std::string>{}),
                ElementsAre("1"));
  }
}

}  // namespace
}  // namespace kv::core

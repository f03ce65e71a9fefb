// The image components against a real engine and real registries: the
// bundle's dockerd, the local registry on 127.0.0.1:5000 and a "remote"
// registry on 127.0.0.1:5001. Runs inside the sandbox (fixed port 5000,
// /data, /run).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/core/images_offline.hpp"
#include "internal/core/images_online.hpp"
#include "tests/support/recording_logger.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using kv::testing::RecordingLogger;

utils::ProcessResult runCaptured(const std::string& program, std::vector<std::string> args) {
  auto r = utils::defaultRunner().run({.program = program,
                                       .args = std::move(args),
                                       .stdoutMode = utils::Output::Capture,
                                       .stderrMode = utils::Output::Merge});
  if (!r) {
    utils::ProcessResult failed;
    failed.out = r.error().message();
    return failed;
  }
  return *r;
}

// Runs a command the test relies on; a failure ends the test with its output.
std::string mustRun(const std::string& program, std::vector<std::string> args) {
  const std::string line = program + " " + fmt::format("{}", fmt::join(args, " "));
  auto r = runCaptured(program, std::move(args));
  EXPECT_TRUE(r.ok()) << line << ": " << r.statusText() << "\n" << r.out;
  return r.out;
}

bool waitFor(const std::function<bool()>& ready, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return ready();
}

std::string bundleArchDir() {
  if (const char* b = std::getenv("KV_BUNDLE_DIR")) return std::string(b) + "/x86_64";
  const char* build = std::getenv("KV_BUILD_DIR");
  return std::string(build ? build : "build") + "/bundle/x86_64";
}

// The engine and both registries, started once for the whole suite; the
// sandbox's pid namespace ends them with the test.
class ImageServersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string bundle = bundleArchDir();
    ASSERT_TRUE(fs::exists(bundle + "/docker-28.0.0.tgz")) << "no offline bundle at " << bundle << " (make bundle)";

    fs::create_directories("/tmp/kv-engine");
    mustRun("tar", {"-xzf", bundle + "/docker-28.0.0.tgz", "-C", "/tmp/kv-engine"});
    const char* path = std::getenv("PATH");
    ::setenv("PATH", ("/tmp/kv-engine/docker:" + std::string(path ? path : "/usr/bin:/bin")).c_str(), 1);

    std::vector<std::string> dockerd{"--data-root", "/data/docker", "--exec-opt", "native.cgroupdriver=cgroupfs"};
    if (const char* id = std::getenv("KV_SANDBOX_ID")) dockerd.insert(dockerd.end(), {"--cgroup-parent", id});
    startDaemon("dockerd", dockerd, "/tmp/kv-engine/dockerd.log");
    startRegistry(bundle + "/registry", 5000);
    startRegistry(bundle + "/registry", 5001);

    ASSERT_TRUE(waitFor([] { return runCaptured("docker", {"version"}).ok(); }, std::chrono::seconds(60)))
        << "dockerd did not answer";
    for (int port : {5000, 5001}) {
      ASSERT_TRUE(waitFor([&] { return !catalog(port).empty(); }, std::chrono::seconds(30)))
          << "registry on port " << port << " did not answer";
    }

    // The smallest image of the bundle serves as the content of the test images.
    std::vector<fs::path> archives;
    for (const auto& e : fs::directory_iterator(bundle + "/images")) archives.push_back(e.path());
    ASSERT_FALSE(archives.empty()) << "the bundle has no images";
    const fs::path smallest = *std::min_element(archives.begin(), archives.end(), [](const auto& a, const auto& b) {
      return fs::file_size(a) < fs::file_size(b);
    });
    const std::string loaded = mustRun("docker", {"load", "-i", smallest.string()});
    const auto at = loaded.find("Loaded image: ");
    ASSERT_NE(at, std::string::npos) << loaded;
    base_ = loaded.substr(at + 14, loaded.find('\n', at) - at - 14);
  }

  // Stops the daemons in reverse order of start; the engine removes its
  // containers and mounts on SIGTERM.
  static void TearDownTestSuite() {
    auto& all = daemons();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      (*it)->kill(SIGTERM);
      (void)(*it)->wait();
    }
    all.clear();
  }

  void SetUp() override {
    char tmpl[] = "/tmp/kv-images-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void startDaemon(const std::string& program, std::vector<std::string> args, const std::string& log) {
    // The daemon's output goes to a file through a shell redirection, kept
    // for a failing test to show.
    std::string line = program;
    for (const auto& a : args) line += " '" + a + "'";
    auto child = utils::defaultRunner().start({.program = "sh",
                                               .args = {"-c", "exec " + line + " >" + log + " 2>&1"},
                                               .stdoutMode = utils::Output::Discard,
                                               .stderrMode = utils::Output::Discard});
    ASSERT_TRUE(child) << child.error().message();
    daemons().push_back(std::move(*child));
  }

  static void startRegistry(const std::string& binary, int port) {
    const std::string dir = "/data/registry-" + std::to_string(port);
    fs::create_directories(dir);
    std::ofstream(dir + "/config.yml") << "version: 0.1\n"
                                       << "storage:\n  filesystem:\n    rootdirectory: " << dir << "/data\n"
                                       << "  delete:\n    enabled: true\n"
                                       << "http:\n  addr: 127.0.0.1:" << port << "\n";
    startDaemon(binary, {"serve", dir + "/config.yml"}, dir + "/registry.log");
  }

  static std::vector<std::unique_ptr<utils::Child>>& daemons() {
    static std::vector<std::unique_ptr<utils::Child>> all;
    return all;
  }

  static std::string catalog(int port) {
    auto r = runCaptured("curl", {"-sf", "http://127.0.0.1:" + std::to_string(port) + "/v2/_catalog"});
    return r.ok() ? r.out : "";
  }

  static std::string tags(int port, const std::string& repository) {
    return runCaptured("curl", {"-sf", fmt::format("http://127.0.0.1:{}/v2/{}/tags/list", port, repository)}).out;
  }

  // Saves the base image under `reference` as dir/fileName, then forgets the
  // reference so that loading the archive really brings it back.
  void saveArchive(const std::string& reference, const std::string& fileName) {
    mustRun("docker", {"tag", base_, reference});
    mustRun("docker", {"save", "-o", (dir_ / fileName).string(), reference});
    mustRun("docker", {"rmi", reference});
  }

  static inline std::string base_;
  fs::path dir_;
  config::Config config_;
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
};

TEST_F(ImageServersTest, OfflineArchivesArePushedUnderTheirFileNames) {
  saveArchive("kv-web:1.0", "kv-web#1.0");
  saveArchive("nginxinc/nginx-unprivileged:1.26-alpine", "nginx#1.26-alpine");
  fs::create_directory(dir_ / "checksums");  // a folder is skipped

  ImageOfflineManager offline(config_, logger_, {{"nginx", "nginxinc/nginx-unprivileged"}});
  auto s = offline.LoadOfflineImages(dir_.string());
  ASSERT_TRUE(s) << s.error().message();

  EXPECT_THAT(catalog(5000), HasSubstr("\"kv-web\""));
  EXPECT_THAT(catalog(5000), HasSubstr("\"nginx\""));
  EXPECT_THAT(tags(5000, "nginx"), HasSubstr("\"1.26-alpine\""));
  EXPECT_THAT(tags(5000, "kv-web"), HasSubstr("\"1.0\""));
}

TEST_F(ImageServersTest, OfflineLoadStopsAtAFileThatIsNoArchive) {
  saveArchive("kv-first:1", "kv-first#1");
  std::ofstream(dir_ / "notes") << "not an image\n";
  saveArchive("kv-never:1", "zz-never#1");

  ImageOfflineManager offline(config_, logger_, {});
  auto s = offline.LoadOfflineImages(dir_.string());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("failed to load image notes: docker load failed: exit status 1, output: "))
      << s.error().message();
  EXPECT_THAT(catalog(5000), HasSubstr("\"kv-first\""));  // the archive before it stays pushed
  EXPECT_THAT(catalog(5000), ::testing::Not(HasSubstr("zz-never")));
}

TEST_F(ImageServersTest, OnlinePullCopiesImagesFromTheRemoteRegistry) {
  const std::string arch = kImageArch;
  for (const std::string& image : {"kv-api-" + arch + ":2.0", "kv-db-" + arch + ":8"}) {
    const std::string remote = "127.0.0.1:5001/pellomar/" + image;
    mustRun("docker", {"tag", base_, remote});
    mustRun("docker", {"push", remote});
    mustRun("docker", {"rmi", remote});
  }
  config_.Download.RegistryHost = "127.0.0.1:5001";
  config_.Download.RegistryNamespace = "pellomar";
  config_.Download.RegistryUsername = "tester";
  config_.Download.RegistryPassword = "not-checked-here";
  config_.Download.Images = std::vector<std::string>{"kv-api#2.0", "kv-absent#1", "kv-db#8"};

  ImageOnlineManager online(config_, logger_, {{"x86_64", "amd64"}, {"aarch64", "arm64"}});
  auto s = online.PullOnlineImages();
  ASSERT_FALSE(s);
  const std::string& msg = s.error().message();
  EXPECT_TRUE(msg.starts_with("failed to process some images:\nfailed to process image kv-absent#1: failed to pull "
                              "image 127.0.0.1:5001/pellomar/kv-absent-" + arch + ":1: exit status 1, output: "))
      << msg;

  EXPECT_THAT(catalog(5000), HasSubstr("\"kv-api-" + arch + "\""));
  EXPECT_THAT(catalog(5000), HasSubstr("\"kv-db-" + arch + "\""));
  EXPECT_THAT(tags(5000, "kv-api-" + arch), HasSubstr("\"2.0\""));
}

}  // namespace
}  // namespace kv::core

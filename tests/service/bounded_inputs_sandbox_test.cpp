// Inputs met on a real host, inside the test sandbox: the registry's own
// small disk as the install's checks see it, a registry name that only
// looks like a loopback address (resolved through /etc/hosts), and a
// `bundle create` ended by Ctrl-C. Each test mounts a file system, writes
// /etc/hosts or signals the tool, so each refuses to run outside the sandbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "internal/core/images_offline.hpp"
#include "internal/pkg/registry/client.hpp"
#include "internal/pkg/registry/manifest.hpp"
#include "internal/pkg/utils/digest.hpp"
#include "internal/pkg/utils/process.hpp"
#include "internal/service/preflight.hpp"
#include "tests/support/image_fixtures.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/scripted_http.hpp"
#include "tests/support/servers.hpp"

namespace kv::service {
namespace {

namespace fs = std::filesystem;
namespace ts = kv::testsupport;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Only the sandbox makes this file; a run on the host must fail, not skip.
bool inSandbox() { return ts::InSandbox() && fs::exists("/usr/lib/kv-sandbox/hidden"); }

// Shared by the three suites below through aliases. A fatal failure in `SetUp` makes the framework
// skip the test body, so outside the sandbox no mount, hosts entry or signal is reached, and
// `dir_` stays empty.
class SandboxOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(inSandbox()) << "mounts, writes /etc/hosts and signals: run it through tests/sandbox/run.sh";
    auto dir = ts::TempDir::Create("kv-bounded");
    ASSERT_TRUE(dir) << dir.error().message();
    // The folder is made by a call that can fail, so the member is optional and filled only after
    // the check. Test bodies may dereference it, since they run only when `SetUp` succeeded.
    dir_.emplace(std::move(*dir));
  }
  void TearDown() override { ASSERT_TRUE(inSandbox()); }

  // What the program printed is dropped; only the error is passed on, for callers that need to
  // know just whether it worked.
  static Status run(const std::string& program, const std::vector<std::string>& args) {
    auto out = ts::RunOutput(program, args);
    if (!out) return std::unexpected(out.error());
    return {};
  }
  std::optional<ts::TempDir> dir_;
};

// ---------------------------------------------------------------------------

using SmallRegistryDisk = SandboxOnly;

TEST_F(SmallRegistryDisk, TheChecksRefuseBeforeAnyUploadNamingTheFreeSpaceAndTheNeed) {
  // A tmpfs with a size limit gives a file system whose free space is known exactly, whatever the
  // machine's own disks hold.
  const std::string disk = "/data/kv-small";
  fs::create_directories(disk);
  ASSERT_TRUE(run("mount", {"-t", "tmpfs", "-o", "size=8m", "tmpfs", disk}));
  // Six MiB of layer, compressed to almost nothing: the registry stores it unpacked.
  const std::string images = *dir_ / "x86_64/images";
  fs::create_directories(images);
  const std::string scratch = *dir_ / "scratch.tar";
  ASSERT_TRUE(ts::WriteTarFile(scratch, {{"layer.tar", std::string(6 << 20, '\0')}}));
  {
    std::ifstream in(scratch, std::ios::binary);
    // The stream is a temporary, so the archive is flushed and closed at the end of this
    // statement, before the checks read it.
    std::ofstream(images + "/kv-zero#1", std::ios::binary)
        << ts::Gzip(std::string((std::istreambuf_iterator<char>(in)), {}));
  }
  config::Config c;
  ASSERT_TRUE(c.Validate());
  c.Registry.DataPath = disk + "/registry";
  c.Docker.DataRoot = disk + "/docker";
  // Both data paths lie on the small mount and neither directory exists yet, so the free space has
  // to be found from the file system that would hold them.
  const auto problems = Preflight(c, true, *dir_ / "x86_64", RealHost());
  // One message must name both paths, as they share the same 8 MiB. The text stops after "12." to
  // leave the decimals of the need open; that need is about twice the 6 MiB layer, far more than
  // the compressed archive's size would suggest.
  const std::string named = fmt::format(
      "not enough free space for {0}/docker (docker.data_root) and {0}/registry "
      "(registry.data_path): 8.0 MiB free, 12.",
      disk);
  EXPECT_THAT(problems, Contains(HasSubstr(named)));

  // Space added: the same checks let the install go on.
  ASSERT_TRUE(run("mount", {"-o", "remount,size=32m", disk}));
  // With 32 MiB the need of some 12 MiB fits. Only the space message is ruled out, since the
  // checks may still report other problems of this host.
  EXPECT_THAT(Preflight(c, true, *dir_ / "x86_64", RealHost()), Not(Contains(HasSubstr("not enough free space"))));
  (void)run("umount", {disk});
}

// ---------------------------------------------------------------------------

using LookAlikeLoopback = SandboxOnly;

TEST_F(LookAlikeLoopback, ANameThatBeginsWith127IsSpokenToOverHttpsAndGetsNoPassword) {
  // The server speaks plain HTTP and answers with a Basic challenge, the reply that would draw the
  // password out of a client that took this name for loopback.
  ts::ScriptedHttp server(
      [](const ts::ScriptedRequest&) { return ts::JsonReply(401, "{}", "WWW-Authenticate: Basic realm=\"kv\"\r\n"); });
  std::ofstream("/etc/hosts", std::ios::app) << "127.0.0.1 127.kvremote.example\n";
  // The port comes from the running server and the name from the hosts entry above, so the
  // connection arrives locally although the name is not a loopback address.
  const std::string host = "127.kvremote.example:" + server.hostPort().substr(server.hostPort().find(':') + 1);
  const registry::Client client(registry::Client::BaseFor(host), {"deployer", "Clear-Pa55"});
  // The request has to fail, because a TLS handshake cannot complete with a plain HTTP server.
  // What matters is the bytes it sent first.
  EXPECT_FALSE(client.GetManifest("kv/app", "1"));
  const auto received = server.received();
  // Without this check the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(received.empty()) << "the name did not lead to the server";
  for (const auto& bytes : received) {
    ASSERT_FALSE(bytes.empty());
    // A TLS connection opens with a handshake record, whose type byte is 0x16; a plain HTTP
    // request would begin with the letter G of GET.
    EXPECT_EQ(bytes.front(), '\x16') << "not a TLS greeting: " << bytes;
    EXPECT_THAT(bytes, AllOf(Not(HasSubstr("Authorization")), Not(HasSubstr("Clear-Pa55"))));
  }
}

// ---------------------------------------------------------------------------

using InterruptedBundle = SandboxOnly;

// Ctrl-C while an image archive is being written: nothing is left in the
// images folder, so an install of the bundle reads only complete archives.
TEST_F(InterruptedBundle, CtrlCLeavesNoPartialArchiveWhereAnInstallReadsImages) {
  const ts::TestImage img = ts::MakeTestImage("interrupted", 1);
  const std::string layer = ts::Gzip(img.layers[0]);
  const registry::Descriptor config{registry::kDockerConfig, img.configDigest(),
                                    static_cast<std::int64_t>(img.config.size())};
  // The digest and size are those of the compressed bytes, which is what the registry serves, not
  // those of the unpacked layer.
  const registry::Descriptor layerDesc{registry::kDockerLayerGzip, utils::Sha256Digest(layer),
                                       static_cast<std::int64_t>(layer.size())};
  const std::string manifest = registry::BuildManifest(config, {layerDesc});
  const std::string repo = "/v2/pellomar/kv-cut-amd64/";
  // The handler holds references to the manifest, digests and layer, so those are declared before
  // the server and outlive it. Paths it does not know get a 404.
  ts::ScriptedHttp stalling([&](const ts::ScriptedRequest& r) -> ts::ScriptedReply {
    if (r.path == repo + "manifests/1") return ts::JsonReply(200, manifest);
    if (r.path == repo + "blobs/" + config.digest) return ts::JsonReply(200, img.config);
    if (r.path == repo + "blobs/" + layerDesc.digest) {
      // The header promises the whole layer but only half of it is sent, so the download cannot
      // finish and the archive is still partial when the signal arrives.
      return {fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", layer.size()),
              layer.substr(0, layer.size() / 2), false, true};
    }
    return ts::JsonReply(404, "{}");
  });
  std::ofstream(*dir_ / "config.yaml") << "download:\n  registry_host: " << stalling.hostPort()
                                       << "\n  registry_namespace: pellomar\n  images:\n    - kv-cut#1\n";
  const std::string out = *dir_ / "out";
  auto tool = utils::DefaultRunner().Start(
      {.program = ts::BuildDir() + "/korvanta",
       .args = {"--config", *dir_ / "config.yaml", "bundle", "create", "--arch", "x86_64", "--output", out},
       .stdoutMode = utils::Output::Capture,
       .stderrMode = utils::Output::Capture,
       .workDir = dir_->path()});
  ASSERT_TRUE(tool) << tool.error().message();
  // The folder may not exist yet and entries may vanish while it is walked, so errors go to `ec`
  // and count as "not yet" instead of throwing.
  auto writing = [&] {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() == "kv-cut-amd64#1.partial") return true;
    }
    return false;
  };
  // The result is kept and asserted only after the tool has been signalled and waited for, so a
  // timeout does not leave the process running.
  const bool reached = ts::WaitUntil(writing, std::chrono::seconds(60));
  (*tool)->Kill(SIGINT);
  auto ended = (*tool)->Wait();
  ASSERT_TRUE(reached) << "no archive was being written";
  ASSERT_TRUE(ended);
  // 130 is 128 plus 2, the number of SIGINT: the usual exit status for a command ended by Ctrl-C.
  EXPECT_EQ(ended->exitCode, 130) << ended->err;

  const std::string images = out + "/x86_64/images";
  std::vector<std::string> left;
  // The images folder itself must still exist, as this iterator throws on a missing one; it is
  // only its contents that must be gone.
  for (const auto& e : fs::directory_iterator(images)) left.push_back(e.path().filename().string());
  EXPECT_THAT(left, ::testing::IsEmpty());
  config::Config local;
  ASSERT_TRUE(local.Validate());
  // Reads the folder as an install would. Having no archives is accepted, whereas a partial one
  // left behind could be taken for an image.
  auto loaded =
      core::ImageOfflineManager(local, std::make_shared<kv::testing::RecordingLogger>(), {}).LoadOfflineImages(images);
  EXPECT_TRUE(loaded) << loaded.error().message();
}

}  // namespace
}  // namespace kv::service

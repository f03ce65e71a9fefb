// What a registry or an image archive hands us must not decide how much
// memory we take or where the password goes: hostile registries scripted by
// the test (they are the point here), the real registry and the build's own
// programs run with their address space capped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/pkg/registry/archive_image.hpp"
#include "internal/pkg/registry/client.hpp"
#include "internal/pkg/registry/manifest.hpp"
#include "internal/pkg/registry/push.hpp"
#include "internal/pkg/utils/process.hpp"
#include "tests/support/image_fixtures.hpp"
#include "tests/support/own_program.hpp"
#include "tests/support/scripted_http.hpp"
#include "tests/support/servers.hpp"

namespace kv::registry {
namespace {

namespace fs = std::filesystem;
namespace ts = kv::testsupport;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const Credentials kLogin{"deployer", "Clear-Pa55"};

// The build's program `program` with `args`, its address space capped at
// 256 MiB (not under an emulator, which needs more for itself), from `dir`.
utils::ProcessResult runCapped(const std::string& program, std::vector<std::string> args, const std::string& dir) {
  const bool emulated = std::getenv("KV_EMULATOR") != nullptr && *std::getenv("KV_EMULATOR") != '\0';
  utils::Command cmd{.program = program, .args = std::move(args)};
  cmd = kv::testing::OwnProgram(std::move(cmd));
  if (!emulated) {
    cmd.args.insert(cmd.args.begin(), {"-c", "ulimit -v 262144 && exec \"$@\"", "capped", cmd.program});
    cmd.program = "bash";
  }
  cmd.stdoutMode = utils::Output::Capture;
  cmd.stderrMode = utils::Output::Capture;
  cmd.workDir = dir;
  auto r = utils::DefaultRunner().Run(cmd);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : utils::ProcessResult{};
}

std::string buildPath(const std::string& rel) {
  const char* build = std::getenv("KV_BUILD_DIR");
  return (fs::path(build ? build : ".") / rel).string();
}

std::string challenge(const std::string& realm) {
  return fmt::format("WWW-Authenticate: Bearer realm=\"{}\",service=\"kv-registry\"\r\n", realm);
}

// ---------------------------------------------------------------------------

TEST(RegistryCredentials, ATokenRealmGetsThePasswordOnlyOnTheRegistrysOwnLoopbackAddressOrOverHttps) {
  struct Case {
    std::string label, realmAddress;
    bool getsPassword;
  };
  const Case cases[] = {
      // Another host as far as the registry's address tells: plain HTTP there
      // would carry the password in clear.
      {"realm on another address", "127.0.0.2", false},
      {"realm on the registry's own loopback address", "127.0.0.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ts::ScriptedHttp realm([](const ts::ScriptedRequest&) { return ts::JsonReply(200, R"({"token":"kv-token"})"); },
                           c.realmAddress);
    ts::ScriptedHttp registry([&](const ts::ScriptedRequest&) {
      return ts::JsonReply(401, R"({"errors":[{"code":"UNAUTHORIZED","message":"token required"}]})",
                           challenge(realm.url("/token")));
    });
    auto got = Client("http://" + registry.hostPort(), kLogin).GetManifest("kv/app", "1");
    ASSERT_FALSE(got);
    std::string sent;
    for (const auto& r : realm.received()) sent += r;
    if (c.getsPassword) {
      EXPECT_THAT(sent, HasSubstr("Authorization: Basic"));
    } else {
      EXPECT_THAT(got.error().message(), HasSubstr(realm.url("/token")));
      EXPECT_THAT(realm.received(), IsEmpty()) << sent;
    }
    EXPECT_THAT(got.error().message(), Not(HasSubstr(kLogin.password)));
  }
}

TEST(RegistryCredentials, OnlyLiteralLoopbackAddressesAreSpokenToInPlainHttp) {
  struct Case {
    std::string host;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", true},
      {"127.3.2.1", true},
      {"localhost:5000", true},
      {"LocalHost", true},
      {"[::1]:5000", true},
      {"127.kvremote.example:6011", false},
      {"127.0.0.1.example.com", false},
      {"localhost.example.com:5000", false},
      {"localhostile:5000", false},
      {"128.0.0.1", false},
      {"[::2]:5000", false},
      {"registry.example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback);
    EXPECT_EQ(Client::BaseFor(c.host), (c.loopback ? "http://" : "https://") + c.host);
  }
}

// ---------------------------------------------------------------------------

class HostileRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = ts::TempDir::Create("kv-hostile");
    ASSERT_TRUE(dir) << dir.error().message();
    dir_.emplace(std::move(*dir));
  }
  // `bundle create` of one image from the registry at hostPort, capped.
  utils::ProcessResult bundleCreate(const std::string& hostPort) {
    std::ofstream(*dir_ / "config.yaml") << "download:\n  registry_host: " << hostPort
                                         << "\n  registry_namespace: pellomar\n  registry_username: " << kLogin.username
                                         << "\n  registry_password: " << kLogin.password
                                         << "\n  images:\n    - kv-app#1\n";
    return runCapped(
        buildPath("korvanta"),
        {"--config", *dir_ / "config.yaml", "bundle", "create", "--arch", "x86_64", "--output", *dir_ / "out"},
        dir_->path());
  }
  std::optional<ts::TempDir> dir_;
};

TEST_F(HostileRegistry, AnswersTooLargeForAManifestTokenOrErrorTextFailClearly) {
  const std::string endlessHead = "HTTP/1.1 {} Scripted\r\nContent-Type: {}\r\nConnection: close\r\n{}\r\n";
  struct Case {
    std::string label;
    std::function<ts::ScriptedReply(const ts::ScriptedRequest&, const std::string& self)> answer;
  };
  const Case cases[] = {
      {"a manifest without end",
       [&](const ts::ScriptedRequest& r, const std::string&) -> ts::ScriptedReply {
         if (r.path == "/v2/") return ts::JsonReply(200, "{}");
         return {fmt::format(fmt::runtime(endlessHead), 200, kDockerManifest, ""), "{", true};
       }},
      {"an error text without end",
       [&](const ts::ScriptedRequest& r, const std::string&) -> ts::ScriptedReply {
         if (r.path == "/v2/") return ts::JsonReply(200, "{}");
         return {fmt::format(fmt::runtime(endlessHead), 404, "application/json", ""), R"({"errors":[)", true};
       }},
      {"a token without end",
       [&](const ts::ScriptedRequest& r, const std::string& self) -> ts::ScriptedReply {
         if (r.path.starts_with("/token")) {
           return {fmt::format(fmt::runtime(endlessHead), 200, "application/json", ""), R"({"token":")", true};
         }
         return ts::JsonReply(401, "{}", challenge("http://" + self + "/token"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string self;
    ts::ScriptedHttp registry([&](const ts::ScriptedRequest& r) { return c.answer(r, self); });
    self = registry.hostPort();
    const auto result = bundleCreate(self);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_THAT(result.err, HasSubstr("is larger than 4194304 bytes"));
    EXPECT_THAT(result.err, Not(HasSubstr(kLogin.password)));
  }
}

// A registry that fails on a blob (its link left empty by a full disk) and
// fails again when the blob is sent anew, its disk still full: the error
// names the repository and the blob, so the operator knows what to repair.
TEST(BrokenBlob, ARepairThatFailsNamesTheRepositoryAndTheBlob) {
  auto dir = ts::TempDir::Create("kv-broken-blob");
  ASSERT_TRUE(dir) << dir.error().message();
  const ts::TestImage img = ts::MakeTestImage("broken-blob", 1);
  ASSERT_TRUE(ts::WriteDockerSave(*dir / "kv-app#1", img, {"kv-app:1"}));
  ts::ScriptedHttp full([](const ts::ScriptedRequest&) {
    return ts::JsonReply(500, R"({"errors":[{"code":"UNKNOWN","message":"no space left on device"}]})");
  });
  auto archive = ImageArchive::Open(*dir / "kv-app#1");
  ASSERT_TRUE(archive) << archive.error().message();
  auto images = ReadArchiveImages(*archive, "amd64");
  ASSERT_TRUE(images && images->size() == 1);
  const Client client("http://" + full.hostPort());
  auto config = PushConfig(client, "kv-app", *archive, images->front());
  ASSERT_FALSE(config);
  EXPECT_THAT(config.error().message(),
              HasSubstr("blob " + img.configDigest() + " of repository kv-app is broken in the registry (HEAD "));
  EXPECT_THAT(config.error().message(), HasSubstr("no space left on device"));
  auto layer = PushLayer(client, "kv-app", *archive, images->front().layers.front());
  ASSERT_FALSE(layer);
  EXPECT_THAT(layer.error().message(), HasSubstr(" of repository kv-app is broken in the registry (HEAD "));
}

// ---------------------------------------------------------------------------

// A hundred images sharing one large config: the config is read once and
// streamed, so what the load holds does not grow with the images.
TEST(ArchiveMemory, AHundredImagesSharingALargeConfigLoadInBoundedMemory) {
  auto dir = ts::TempDir::Create("kv-archive-memory");
  ASSERT_TRUE(dir) << dir.error().message();
  auto local = ts::Registry::Start();
  ASSERT_TRUE(local) << local.error().message();

  ts::TestImage img = ts::MakeTestImage("shared-config", 1);
  auto config = nlohmann::json::parse(img.config);
  config["comment"] = std::string(15 << 20, 'c');
  img.config = config.dump();
  const std::string configName = img.configDigest().substr(7) + ".json";
  nlohmann::json manifest = nlohmann::json::array();
  for (int i = 0; i < 100; ++i) {
    manifest.push_back(
        {{"Config", configName}, {"RepoTags", {fmt::format("kv-shared:{}", i)}}, {"Layers", {"0/layer.tar"}}});
  }
  fs::create_directories(*dir / "images");
  ASSERT_TRUE(ts::WriteDockerSave(*dir / "images/kv-shared#7", img, {}, manifest.dump()));

  const auto result =
      runCapped(buildPath("bench/load"), {*dir / "images", std::to_string((*local)->port())}, dir->path());
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  std::smatch peak;
  ASSERT_TRUE(std::regex_search(result.out, peak, std::regex("peak RSS ([0-9.]+) MiB"))) << result.out;
  // Under qemu-user the figure counts the emulator's own memory too; the
  // load still has to finish under the address-space cap there.
  if (!kv::testing::UnderEmulator()) EXPECT_LT(std::stod(peak[1]), 64.0) << result.out;
  auto m = Client("http://" + (*local)->address()).GetManifest("kv-shared", "7");
  ASSERT_TRUE(m) << m.error().message();
  auto parsed = ParseImageManifest(m->bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->config.digest, img.configDigest());
}

}  // namespace
}  // namespace kv::registry

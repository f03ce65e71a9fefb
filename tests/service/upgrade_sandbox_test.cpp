// An install over a running platform, as a new bundle brings it: an engine
// of another version goes in with the application stopped and brought back
// healthy on its release; one whose dockerd does not start gives way to the
// engine before it; an older one is refused; a new image under a tag the
// running release uses leaves that release on its own image.
#include <csignal>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include "internal/pkg/utils/process.hpp"
#include "tests/support/files.hpp"
#include "tests/support/sandbox_guard.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/session.hpp"

namespace fs = std::filesystem;
namespace ts = kv::testsupport;
using kv::utils::Output;
using namespace kv::testsupport::session;

namespace {

constexpr const char* kImage = "127.0.0.1:5000/nginx-amd64:1.26-alpine";
constexpr int kPort = 18090;

bool answers() { return ts::HttpGet("http://127.0.0.1:" + std::to_string(kPort) + "/").status == 200; }

// The image the application's container runs, as its pinned reference.
std::string runningImage() {
  Outcome ps = run("docker", {"ps", "-q", "--filter", "label=com.docker.compose.service=web"});
  std::string id = ps.output.substr(0, ps.output.find('\n'));
  if (id.empty()) return "";
  Outcome image = run("docker", {"inspect", "--format", "{{.Config.Image}}", id});
  return image.output.substr(0, image.output.find('\n'));
}

// release number -> its record, from `app releases --json`.
std::map<int, nlohmann::json> releases(WorkDir& work) {
  Outcome listed = run((work.path() / "korvanta").string(), {"app", "releases", "--json"}, work.path());
  std::map<int, nlohmann::json> out;
  const auto brace = listed.output.find('{');
  if (brace == std::string::npos) return out;
  const auto doc = nlohmann::json::parse(listed.output.substr(brace), nullptr, false);
  if (doc.is_discarded()) return out;
  const auto all = doc["releases"];
  for (const auto& r : all) out[r["number"].get<int>()] = r;
  return out;
}

std::string digestOf(WorkDir& work, int release) {
  const auto r = releases(work)[release];
  return r.is_object() ? r["images"][0].value("digest", "") : "";
}

nlohmann::json changeOf(const nlohmann::json& doc, const std::string& component) {
  for (const auto& c : doc["changes"])
    if (c["component"] == component) return c;
  return {};
}

void useEngineVersion(WorkDir& work, const std::string& version) {
  ts::WriteAll((work.path() / "configs/config.yaml").string(),
               "docker:\n    version: " + version +
                   "\napp:\n    health_timeout: 30\n    health_url: http://127.0.0.1:" + std::to_string(kPort) + "/\n");
}

std::string lastAuditEnd() {
  std::ifstream in("/var/log/korvanta/audit.jsonl");
  std::string last;
  for (std::string line; std::getline(in, line);)
    if (line.find("\"phase\":\"end\"") != std::string::npos) last = line;
  return last;
}

class Upgrade : public ::testing::Test {
 protected:
  void SetUp() override { KV_REQUIRE_SANDBOX(); }
  void TearDown() override { KV_REQUIRE_SANDBOX(); }
};

TEST_F(Upgrade, EngineAndImagesMoveWhileTheApplicationStaysOnItsRelease) {
  WorkDir work("kv-upgrade", {}, true);
  const fs::path arch = work.path() / "x86_64";
  fs::create_symlink(fs::path(ts::BundleArchDir()) / "images/nginx-amd64#1.26-alpine",
                     arch / "images/nginx-amd64#1.26-alpine");
  useEngineVersion(work, "28.0.0");
  auto first = jsonOf(work, {"install", "--offline", "--json"}, 0, "install.schema.json");
  EXPECT_EQ(changeOf(first, "docker")["action"], "installed") << first.dump();

  ts::WriteAll((work.path() / "docker-compose.yml").string(),
               std::string("services:\n  web:\n    image: ") + kImage +
                   "\n    command: [\"httpd\", \"-f\", \"-p\", \"8080\", \"-h\", \"/var/www\"]\n"
                   "    ports:\n      - \"" +
                   std::to_string(kPort) +
                   ":8080\"\n"
                   "    healthcheck:\n      test: [\"CMD\", \"wget\", \"-qO-\", \"http://127.0.0.1:8080/\"]\n"
                   "      interval: 1s\n      retries: 3\n");
  Outcome deployed = work.korvanta({"app", "deploy"});
  ASSERT_EQ(deployed.status, 0) << deployed.output;
  ASSERT_TRUE(answers());
  const std::string v1 = digestOf(work, 1);
  ASSERT_FALSE(v1.empty());

  // The next bundle: the engine under another version, and another image
  // under the tag release 1 runs.
  const fs::path build = work.path() / "image-v2";
  ts::WriteAll((build / "Dockerfile").string(), std::string("FROM ") + kImage + "\nLABEL bundle=2\n");
  ASSERT_EQ(run("docker", {"build", "-q", "-t", "nginx-amd64:1.26-alpine", build.string()}).status, 0);
  fs::remove(arch / "images/nginx-amd64#1.26-alpine");
  ASSERT_EQ(run("docker", {"save", "-o", (arch / "images/nginx-amd64#1.26-alpine").string(), "nginx-amd64:1.26-alpine"})
                .status,
            0);
  fs::create_symlink(fs::path(ts::BundleArchDir()) / "docker-28.0.0.tgz", arch / "docker-28.0.1.tgz");
  useEngineVersion(work, "28.0.1");
  auto upgraded = jsonOf(work, {"install", "--offline", "--json"}, 0, "install.schema.json");
  EXPECT_EQ(changeOf(upgraded, "docker"),
            (nlohmann::json{{"component", "docker"}, {"from", "28.0.0"}, {"to", "28.0.1"}, {"action", "upgraded"}}));
  EXPECT_EQ(upgraded["changed"], true);
  for (const char* same : {"docker-compose", "registry", "jq"})
    EXPECT_EQ(changeOf(upgraded, same)["action"], "unchanged") << same << upgraded.dump();
  EXPECT_TRUE(answers());
  EXPECT_NE(runningImage().find(v1), std::string::npos) << runningImage();
  EXPECT_FALSE(fs::exists("/var/lib/korvanta/previous/docker"));
  EXPECT_NE(lastAuditEnd().find(R"({"component":"docker","from":"28.0.0","to":"28.0.1"})"), std::string::npos)
      << lastAuditEnd();

  // The new image is a release of its own; release 1 comes back on its own.
  ASSERT_EQ(work.korvanta({"app", "deploy"}).status, 0);
  const std::string v2 = digestOf(work, 2);
  EXPECT_NE(v2, v1);
  EXPECT_EQ(releases(work)[2].value("bundle", ""), (arch).string()) << "the release names the bundle it came from";
  EXPECT_NE(runningImage().find(v2), std::string::npos) << runningImage();
  Outcome back = work.korvanta({"app", "rollback", "-y"});
  ASSERT_EQ(back.status, 0) << back.output;
  EXPECT_NE(runningImage().find(v1), std::string::npos) << runningImage();
  EXPECT_TRUE(answers());

  // An engine whose dockerd cannot start: the one before it comes back.
  const std::string good = ts::ReadAll("/usr/local/bin/dockerd");
  const fs::path broken = work.path() / "broken";
  fs::create_directories(broken);
  ASSERT_EQ(run("tar", {"-C", broken.string(), "-xzf", (fs::path(ts::BundleArchDir()) / "docker-28.0.0.tgz").string()})
                .status,
            0);
  ts::WriteAll((broken / "docker/dockerd").string(), "#!/bin/sh\necho 'dockerd: broken build' >&2\nexit 1\n");
  fs::permissions(broken / "docker/dockerd", fs::perms(0755));
  ASSERT_EQ(run("tar", {"-C", broken.string(), "-czf", (arch / "docker-28.0.2.tgz").string(), "docker"}).status, 0);
  useEngineVersion(work, "28.0.2");
  auto failed = jsonOf(work, {"install", "--offline", "--json"}, 1, "install.schema.json");
  EXPECT_EQ(changeOf(failed, "docker"),
            (nlohmann::json{{"component", "docker"}, {"from", "28.0.1"}, {"to", "28.0.2"}, {"action", "failed"}}));
  const std::string error = failed.value("error", "");
  EXPECT_NE(error.find("docker 28.0.2 did not come up"), std::string::npos) << error;
  EXPECT_NE(error.find("docker 28.0.1 is running again"), std::string::npos) << error;
  EXPECT_TRUE(ts::ReadAll("/usr/local/bin/dockerd") == good) << "the previous dockerd is not back";
  EXPECT_TRUE(answers());
  EXPECT_NE(runningImage().find(v1), std::string::npos) << runningImage();
  EXPECT_FALSE(fs::exists("/var/lib/korvanta/previous/docker"));

  // Killed once the application stopped for the new engine: the next run
  // finishes the upgrade and brings the application back.
  fs::create_symlink(fs::path(ts::BundleArchDir()) / "docker-28.0.0.tgz", arch / "docker-28.0.3.tgz");
  useEngineVersion(work, "28.0.3");
  auto upgrading = work.start({"install", "--offline"});
  ASSERT_TRUE(upgrading);
  ASSERT_TRUE(
      ts::WaitUntil([] { return runningImage().empty(); }, std::chrono::seconds(120), std::chrono::milliseconds(20)));
  (*upgrading)->Kill(SIGKILL);
  ASSERT_TRUE((*upgrading)->Wait());
  auto finished = jsonOf(work, {"install", "--offline", "--json"}, 0, "install.schema.json");
  EXPECT_EQ(changeOf(finished, "docker"),
            (nlohmann::json{{"component", "docker"}, {"from", "28.0.1"}, {"to", "28.0.3"}, {"action", "upgraded"}}));
  EXPECT_TRUE(answers()) << "the application stayed stopped";
  EXPECT_NE(runningImage().find(v1), std::string::npos) << runningImage();

  // An older engine is refused, and nothing changes.
  useEngineVersion(work, "28.0.0");
  Outcome older = work.korvanta({"install", "--offline"});
  EXPECT_EQ(older.status, 1);
  EXPECT_NE(older.output.find("docker 28.0.3 is installed and the bundle holds 28.0.0, an older version"),
            std::string::npos)
      << older.output;
  EXPECT_TRUE(answers());

  // A registry and a jq that say another version (the same programs behind
  // a wrapper): replaced, the registry's images still there. Last, since the
  // wrapped registry runs from another path, which a later install's
  // preflight takes for someone else's.
  const fs::path real = work.path() / "real";
  fs::create_directories(real);
  fs::copy_file(fs::path(ts::BundleArchDir()) / "registry", real / "registry");
  fs::copy_file(fs::path(ts::BundleArchDir()) / "jq", real / "jq");
  for (const auto& [name, flag, says] :
       {std::tuple{"registry", "-v", "registry github.com/distribution/distribution/v3 v99.0.0"},
        {"jq", "--version", "jq-9.9"}}) {
    fs::remove(arch / name);
    ts::WriteAll((arch / name).string(), std::string("#!/bin/sh\n[ \"$1\" = \"") + flag + "\" ] && { echo '" + says +
                                             "'; exit 0; }\nexec " + (real / name).string() + " \"$@\"\n");
    fs::permissions(arch / name, fs::perms(0755));
  }
  useEngineVersion(work, "28.0.3");
  auto programs = jsonOf(work, {"install", "--offline", "--json"}, 0, "install.schema.json");
  EXPECT_EQ(changeOf(programs, "registry")["to"], "v99.0.0") << programs.dump();
  EXPECT_EQ(changeOf(programs, "registry")["action"], "upgraded");
  EXPECT_EQ(changeOf(programs, "jq")["action"], "upgraded");
  EXPECT_EQ(changeOf(programs, "docker")["action"], "unchanged");
  EXPECT_NE(ts::ReadAll("/usr/local/bin/registry").find(real.string()), std::string::npos);
  EXPECT_EQ(run("docker", {"pull", std::string("127.0.0.1:5000/nginx-amd64@") + v1}).status, 0)
      << "release 1's image left the registry";
  EXPECT_FALSE(fs::exists("/var/lib/korvanta/previous"));

  // Whatever the upgrades kept on the way is gone with the platform.
  Outcome removed = work.korvanta({"uninstall", "-y"});
  EXPECT_EQ(removed.status, 0) << removed.output;
  EXPECT_FALSE(fs::exists("/var/lib/korvanta")) << "left in /var/lib/korvanta";
}

}  // namespace

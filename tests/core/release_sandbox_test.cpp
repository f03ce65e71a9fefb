// `app deploy`, `app rollback` and `app releases` as an operator runs them,
// against the bundle's engine and docker-compose and a real registry inside
// the sandbox, on a small application whose image is built from the bundle's
// busybox-based one and answers its version and health over HTTP.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/pkg/utils/process.hpp"
#include "internal/pkg/utils/strings.hpp"
#include "tests/support/files.hpp"
#include "tests/support/sandbox_guard.hpp"
#include "tests/support/servers.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;
namespace ts = kv::testsupport;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kWork = "/tmp/kv-release-work";
constexpr int kAppPort = 18080;

struct Ran {
  int status = -1;
  std::string out;
};

Ran run(const std::string& program, std::vector<std::string> args) {
  auto r = utils::DefaultRunner().Run({.program = program,
                                       .args = std::move(args),
                                       .stdoutMode = utils::Output::Capture,
                                       .stderrMode = utils::Output::Merge,
                                       .workDir = kWork});
  if (!r) return {-1, r.error().message()};
  return {r->termSignal ? 128 + r->termSignal : r->exitCode, r->out};
}

Ran korvanta(std::vector<std::string> args) { return run("./korvanta", std::move(args)); }

std::string path(const std::string& relative) { return (fs::path(kWork) / relative).string(); }

// What the application answers now at /<file>: "" when it does not.
std::string version(const std::string& file = "version") {
  const auto got = ts::HttpGet("http://127.0.0.1:" + std::to_string(kAppPort) + "/" + file);
  return got.status == 200 ? utils::TrimSpace(got.body) : "";
}

nlohmann::json releases() {
  const Ran listed = korvanta({"app", "releases", "--json"});
  EXPECT_EQ(listed.status, 0) << listed.out;
  const auto brace = listed.out.find('{');
  return brace == std::string::npos ? nlohmann::json() : nlohmann::json::parse(listed.out.substr(brace))["releases"];
}

// release number -> state
std::map<int, std::string> states() {
  std::map<int, std::string> out;
  for (const auto& r : releases()) out[r["number"].get<int>()] = r["state"];
  return out;
}

nlohmann::json release(int number) {
  for (const auto& r : releases())
    if (r["number"] == number) return r;
  return {};
}

void writeApp(const std::string& version, bool healthy = true, const std::string& command = "") {
  ts::WriteAll(path("app/www/version"), version + "\n");
  fs::remove(path("app/www/health"));
  if (healthy) ts::WriteAll(path("app/www/health"), "ok\n");
  ts::WriteAll(
      path("app/Dockerfile"),
      "FROM node-amd64:20-alpine\nCOPY www /www\nCMD " +
          (command.empty() ? std::string("[\"httpd\", \"-f\", \"-p\", \"8080\", \"-h\", \"/www\"]") : command) + "\n");
}

class ReleaseSandboxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(ts::InSandbox()) << "starts dockerd on /run/docker.sock and writes under /tmp and /var/log";
    auto engine = ts::Dockerd::Start();
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = engine->release();
    auto registry = ts::Registry::Start();
    ASSERT_TRUE(registry) << registry.error().message();
    registry_ = registry->release();
    ASSERT_TRUE(ts::LoadBundleImages({"node-amd64#20-alpine"}));
    const std::string web = registry_->address() + "/kv-web:1";
    ASSERT_TRUE(ts::RunOutput("docker", {"tag", "node-amd64:20-alpine", web}));
    auto pushed = ts::RunOutput("docker", {"push", web});
    ASSERT_TRUE(pushed) << pushed.error().message();

    fs::remove_all(kWork);
    fs::create_directories(kWork);
    fs::copy_file(fs::path(ts::BuildDir()) / "korvanta", path("korvanta"));
    ts::WriteAll(path("configs/config.yaml"),
                 "registry:\n    port: " + std::to_string(registry_->port()) +
                     "\napp:\n    keep_releases: 3\n    health_timeout: 20\n    health_url: http://127.0.0.1:" +
                     std::to_string(kAppPort) + "/health\n");
    // A project as people write them: compose.yaml, the published port
    // from .env.
    ts::WriteAll(path(".env"), "APP_PORT=" + std::to_string(kAppPort) + "\n");
    ts::WriteAll(path("compose.yaml"),
                 "services:\n"
                 "  app:\n"
                 "    build: ./app\n"
                 "    image: " +
                     registry_->address() +
                     "/kv-release-app:latest\n"
                     "    ports:\n"
                     "      - \"${APP_PORT}:8080\"\n"
                     "    volumes:\n"
                     "      - ./docker/motd:/www/motd:ro\n"
                     "    healthcheck:\n"
                     "      test: [\"CMD\", \"wget\", \"-qO-\", \"http://127.0.0.1:8080/health\"]\n"
                     "      interval: 1s\n"
                     "      retries: 3\n"
                     "  web:\n"
                     "    image: " +
                     web +
                     "\n"
                     "    volumes:\n"
                     "      - ./docker/web.conf:/etc/web.conf:ro\n"
                     "    command: [\"sh\", \"-c\", \"trap 'exit 0' TERM; while :; do sleep 1 & wait $$!; done\"]\n");
    writeApp("v1");
    ts::WriteAll(path("docker/motd"), "one\n");
    ts::WriteAll(path("docker/web.conf"), "same in every release\n");
  }

  static void TearDownTestSuite() {
    run("docker", {"rm", "-f", "-v", "kv-release-work-app-1"});
    run("sh",
        {"-c", "docker ps -aq --filter label=com.docker.compose.project=kv-release-work | xargs -r docker rm -f"});
    delete registry_;
    registry_ = nullptr;
    delete engine_;
    engine_ = nullptr;
  }

  void SetUp() override {
    KV_REQUIRE_SANDBOX();
    ASSERT_NE(engine_, nullptr);
    ASSERT_NE(registry_, nullptr);
  }
  void TearDown() override { KV_REQUIRE_SANDBOX(); }

  static inline ts::Dockerd* engine_ = nullptr;
  static inline ts::Registry* registry_ = nullptr;

 public:
  static std::string registryAddress() { return registry_ ? registry_->address() : ""; }
};

// Whether `app start`, which runs the project's own file, would start the
// application image of release `number`: compose's name for the built image
// is that release's image.
bool latestIsRelease(int number) {
  std::string pinned;
  const auto images = release(number)["images"];
  for (const auto& image : images)
    if (image["service"] == "app")
      pinned = image["repository"].get<std::string>() + "@" + image["digest"].get<std::string>();
  const std::string local = ReleaseSandboxTest::registryAddress() + "/kv-release-app:latest";
  const Ran a = run("docker", {"image", "inspect", "--format", "{{.Id}}", local});
  const Ran b = run("docker", {"image", "inspect", "--format", "{{.Id}}", pinned});
  return a.status == 0 && b.status == 0 && a.out == b.out;
}

TEST_F(ReleaseSandboxTest, DeployTwoReleasesThenRollBackAndForth) {
  const Ran first = korvanta({"app", "deploy"});
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(version(), "v1");
  writeApp("v2");
  // Its read-only configuration goes with each release; the project's own
  // copy may change after.
  ts::WriteAll(path("docker/motd"), "two\n");
  const std::string webBefore = utils::TrimSpace(run("docker-compose", {"-f", "compose.yaml", "ps", "-q", "web"}).out);
  const Ran second = korvanta({"app", "deploy", "--json"});
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(version(), "v2");
  // web's image and kept file did not change: its container is the same one.
  EXPECT_FALSE(webBefore.empty());
  EXPECT_EQ(utils::TrimSpace(run("docker-compose", {"-f", "compose.yaml", "ps", "-q", "web"}).out), webBefore);
  EXPECT_EQ(version("motd"), "two");
  ts::WriteAll(path("docker/motd"), "three\n");
  EXPECT_EQ(states(), (std::map<int, std::string>{{1, "previous"}, {2, "current"}}));

  // Every image pinned by digest, the application's under its release's tag.
  const auto two = release(2);
  ASSERT_EQ(two["images"].size(), 2u);
  for (const auto& image : two["images"])
    EXPECT_THAT(image["digest"].get<std::string>(), ::testing::StartsWith("sha256:"));
  const std::string pinned = ts::ReadAll(path("releases/2/docker-compose.yml"));
  EXPECT_THAT(pinned, HasSubstr("kv-release-app@sha256:"));
  EXPECT_THAT(pinned, Not(HasSubstr("build")));
  // Still read with the project's .env, as the project's own file is.
  EXPECT_THAT(pinned, HasSubstr("${APP_PORT}:8080"));
  EXPECT_EQ(ts::ModeOf(path("releases/2/docker-compose.yml")), 0600u);
  auto tags = registry_->Tags("kv-release-app");
  ASSERT_TRUE(tags);
  EXPECT_THAT(*tags, ::testing::IsSupersetOf({"release-1", "release-2"}));
  EXPECT_NE(release(1)["images"], two["images"]);

  EXPECT_TRUE(latestIsRelease(2));
  // A pinned file edited since its deploy is refused, never run as release 1.
  const std::string one = ts::ReadAll(path("releases/1/docker-compose.yml"));
  ts::WriteAll(path("releases/1/docker-compose.yml"), one + "# edited\n");
  const Ran edited = korvanta({"app", "rollback"});
  EXPECT_EQ(edited.status, 1) << edited.out;
  EXPECT_THAT(edited.out, HasSubstr("was changed after release 1 was deployed"));
  EXPECT_EQ(version(), "v2");
  ts::WriteAll(path("releases/1/docker-compose.yml"), one);
  const Ran back = korvanta({"app", "rollback"});
  ASSERT_EQ(back.status, 0) << back.out;
  EXPECT_EQ(version(), "v1");
  EXPECT_EQ(version("motd"), "one");
  EXPECT_TRUE(latestIsRelease(1));
  EXPECT_EQ(states(), (std::map<int, std::string>{{1, "current"}, {2, "previous"}}));
  const Ran forth = korvanta({"app", "rollback", "--to", "2"});
  ASSERT_EQ(forth.status, 0) << forth.out;
  EXPECT_EQ(version(), "v2");
  EXPECT_EQ(version("motd"), "two");
  EXPECT_EQ(states(), (std::map<int, std::string>{{1, "previous"}, {2, "current"}}));
  EXPECT_NE(korvanta({"app", "rollback", "--to", "2"}).status, 0);
}

// A release that never becomes healthy, and one whose container exits: each
// is marked failed with what it showed, and release 2 answers again.
TEST_F(ReleaseSandboxTest, AFailingReleaseGoesBackToTheOneBefore) {
  writeApp("v3", /*healthy=*/false);
  const Ran unhealthy = korvanta({"app", "deploy"});
  EXPECT_EQ(unhealthy.status, 1) << unhealthy.out;
  EXPECT_THAT(unhealthy.out, HasSubstr("release 3 failed its health gate: service app is unhealthy"));
  EXPECT_THAT(unhealthy.out, HasSubstr("release 2 is running again"));
  EXPECT_EQ(version(), "v2");
  const auto three = release(3);
  EXPECT_EQ(three["state"], "failed");
  ASSERT_EQ(three["problems"].size(), 1u);
  EXPECT_EQ(three["problems"][0]["service"], "app");
  EXPECT_THAT(three["problems"][0]["health"].get<std::string>(), HasSubstr("404"));

  writeApp("v4", true, "[\"sh\", \"-c\", \"echo v4 gives up; exit 3\"]");
  const Ran exits = korvanta({"app", "deploy"});
  EXPECT_EQ(exits.status, 1) << exits.out;
  EXPECT_THAT(exits.out, HasSubstr("service app is exited (3)"));
  EXPECT_THAT(exits.out, HasSubstr("last log lines:\n    v4 gives up"));
  EXPECT_EQ(version(), "v2");
  EXPECT_THAT(release(4)["problems"][0]["logs"].get<std::string>(), HasSubstr("v4 gives up"));
  EXPECT_EQ(states(), (std::map<int, std::string>{{1, "previous"}, {2, "current"}, {3, "failed"}, {4, "failed"}}));
  EXPECT_TRUE(latestIsRelease(2)) << "app start would run a failed build";

  // The audit log holds each operation with its end, and the release it went from and to.
  const std::string audit = ts::ReadAll("/var/log/korvanta/audit.jsonl");
  int deploys = 0, failed = 0;
  bool fromTo = false;
  std::istringstream lines(audit);
  for (std::string line; std::getline(lines, line);) {
    const auto doc = nlohmann::json::parse(line);
    if (doc["phase"] != "end") continue;
    if (doc.contains("error") && doc["error"].get<std::string>().find("failed its health gate") != std::string::npos)
      ++failed;
    for (const auto& change : doc.value("changes", nlohmann::json::array())) {
      if (change["component"] == "application release") {
        ++deploys;
        fromTo = fromTo || (change["from"] == "1" && change["to"] == "2");
      }
    }
  }
  EXPECT_EQ(failed, 2);
  EXPECT_GE(deploys, 4);  // two deploys and two rollbacks changed the release
  EXPECT_TRUE(fromTo);
}

// A deploy whose release never leaves the health check's "starting", stopped
// by `signal` once its containers run and the gate waits for them. Returns the
// tool's exit status.
int stopDeployInTheGate(int number, int signal) {
  const std::string compose = ts::ReadAll(path("compose.yaml"));
  ts::WriteAll(path("compose.yaml"), std::regex_replace(compose, std::regex("retries: 3"), "retries: 100"));
  // A gate long enough that the signal, not the gate's end, stops it on a
  // loaded machine.
  const std::string config = ts::ReadAll(path("configs/config.yaml"));
  ts::WriteAll(path("configs/config.yaml"),
               std::regex_replace(config, std::regex("health_timeout: 20"), "health_timeout: 300"));
  writeApp("v" + std::to_string(number), false, "[\"sh\", \"-c\", \"sleep 600\"]");
  auto started = utils::DefaultRunner().Start({.program = "./korvanta",
                                               .args = {"app", "deploy"},
                                               .stdoutMode = utils::Output::Discard,
                                               .stderrMode = utils::Output::Discard,
                                               .workDir = kWork});
  EXPECT_TRUE(started) << started.error().message();
  if (!started) return -1;
  const std::string record = path("releases/" + std::to_string(number) + "/release.json");
  const std::string image = ReleaseSandboxTest::registryAddress() + "/kv-release-app:release-" + std::to_string(number);
  const bool inGate = ts::WaitUntil(
      [&] {
        return ts::ReadAll(record).find("\"deploying\"") != std::string::npos &&
               run("sh", {"-c", "docker ps --filter ancestor=" + image + " -q | grep -q ."}).status == 0;
      },
      120s, 200ms);
  EXPECT_TRUE(inGate);
  (*started)->Kill(signal);
  auto ended = (*started)->Wait();
  ts::WriteAll(path("compose.yaml"), compose);
  ts::WriteAll(path("configs/config.yaml"), config);
  return ended ? (ended->termSignal ? 128 + ended->termSignal : ended->exitCode) : -1;
}

// Stopped after the new services started, before the gate passed: the next
// deploy, or a rollback, ends on a release that passes the gate.
TEST_F(ReleaseSandboxTest, AnInterruptedOrKilledDeployEndsOnAReleaseThatPassesTheGate) {
  EXPECT_EQ(stopDeployInTheGate(5, SIGINT), 130);
  EXPECT_EQ(version(), "");
  writeApp("v6");
  const Ran again = korvanta({"app", "deploy"});
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(version(), "v6");
  EXPECT_EQ(release(5)["state"], "failed");
  EXPECT_THAT(release(5)["reason"].get<std::string>(), HasSubstr("interrupted"));

  EXPECT_EQ(stopDeployInTheGate(7, SIGKILL), 128 + SIGKILL);
  EXPECT_EQ(version(), "");
  const Ran back = korvanta({"app", "rollback"});
  ASSERT_EQ(back.status, 0) << back.out;
  EXPECT_EQ(version(), "v6");
  EXPECT_EQ(release(7)["state"], "failed");
  EXPECT_EQ(release(6)["state"], "current");
}

// Last: it removes an image from the registry by hand.
TEST_F(ReleaseSandboxTest, PruningKeepsWhatReleasesUseAndAMissingImageStopsARollback) {
  // keep_releases is 3, counted apart for releases that passed and failed
  // ones: the deploy of 6 kept 6 (current), 2 (previous) and 1, and the
  // failed 5, 4 and 3; 7 came after.
  EXPECT_EQ(
      states(),
      (std::map<int, std::string>{
          {1, "kept"}, {2, "previous"}, {3, "failed"}, {4, "failed"}, {5, "failed"}, {6, "current"}, {7, "failed"}}));
  // The kept files' store holds what the releases left mount, and no more.
  std::set<std::string> used, stored;
  for (const auto& r : releases())
    for (const auto& f : r["files"]) used.insert(f.get<std::string>());
  for (const auto& e : fs::directory_iterator(path("releases/files"))) stored.insert(e.path().filename().string());
  EXPECT_FALSE(used.empty());
  EXPECT_EQ(stored, used);
  int checked = 0;
  for (const int kept : {2, 6}) {
    const auto images = release(kept)["images"];
    for (const auto& image : images) {
      ++checked;
      const std::string repo = image["repository"].get<std::string>().substr(registry_->address().size() + 1);
      const auto got = ts::HttpGet("http://" + registry_->address() + "/v2/" + repo + "/manifests/" +
                                   image["digest"].get<std::string>());
      EXPECT_EQ(got.status, 200) << repo;
    }
  }
  EXPECT_EQ(checked, 4);
  std::string digest;
  const auto images = release(2)["images"];
  for (const auto& image : images)
    if (image["service"] == "app") digest = image["digest"].get<std::string>();
  ASSERT_FALSE(digest.empty());
  fs::remove_all(fs::path(registry_->dataDir()) /
                 "docker/registry/v2/repositories/kv-release-app/_manifests/revisions" / "sha256" / digest.substr(7));
  const Ran refused = korvanta({"app", "rollback"});
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_THAT(refused.out, HasSubstr("kv-release-app@" + digest));
  EXPECT_EQ(version(), "v6");
  EXPECT_EQ(release(6)["state"], "current");
}

}  // namespace
}  // namespace kv::core

// Releases without an engine: the pinned compose file, what the health gate
// makes of a container's state, and the records kept on the host.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "internal/core/release.hpp"
#include "internal/core/release_files.hpp"
#include "internal/core/release_gate.hpp"
#include "internal/pkg/utils/temp.hpp"
#include "tests/support/files.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/scripted_runner.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;
namespace ts = kv::testsupport;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kCompose = R"(# the project
services:
  app:
    build:
      context: ./app
    image: 127.0.0.1:5000/korvanta-app:latest
    ports:
      - "80:80"
      - 8000:8000
    healthcheck:
      test: ["CMD", "wget", "-qO-", "http://localhost:8000/"]
      retries: 5
    environment:
      FLAG: "yes"
      PLAIN: yes
      MULTI: |
        line one
        line two
  web:
    image: 127.0.0.1:5000/nginx:1.26
    restart: "no"
)";

// The gate's reason reaches the screen, the logs, the audit log and the
// release's record: a health URL's password is never in it. Port 1 of
// loopback refuses at once.
TEST(HealthGateTest, AHealthURLsPasswordNeverReachesTheReason) {
  kv::testing::ScriptedRunner runner;
  const GateSettings settings{
      .project = "p", .timeout = std::chrono::milliseconds(0), .healthURL = "http://bob:hunter2@127.0.0.1:1/health"};
  const GateResult result = RunHealthGate(runner, settings);
  ASSERT_FALSE(result.passed);
  EXPECT_THAT(result.reason, HasSubstr("http://bob:***@127.0.0.1:1/health did not answer"));
  EXPECT_THAT(result.reason, Not(HasSubstr("hunter2")));
}

TEST(PinComposeTest, ImagesPinnedBuildGoneAndEveryValueReadAsBefore) {
  auto pinned = PinCompose(
      kCompose, {{"app", "127.0.0.1:5000/korvanta-app@sha256:aa"}, {"web", "127.0.0.1:5000/nginx@sha256:bb"}});
  ASSERT_TRUE(pinned) << pinned.error().message();
  const YAML::Node before = YAML::Load(kCompose);
  const YAML::Node after = YAML::Load(*pinned);
  EXPECT_FALSE(after["services"]["app"]["build"]);
  EXPECT_EQ(after["services"]["app"]["image"].Scalar(), "127.0.0.1:5000/korvanta-app@sha256:aa");
  EXPECT_EQ(after["services"]["web"]["image"].Scalar(), "127.0.0.1:5000/nginx@sha256:bb");
  // Quoted stays quoted: "80:80", "yes" and "no" are strings to docker-compose
  // only because of their quotes; plain ones stay plain (8000:8000, 5, yes).
  const YAML::Node app = after["services"]["app"];
  for (const YAML::Node& quoted : {app["ports"][0], app["environment"]["FLAG"], after["services"]["web"]["restart"]}) {
    EXPECT_EQ(quoted.Tag(), "!") << quoted.Scalar();
  }
  EXPECT_EQ(app["ports"][0].Scalar(), "80:80");
  EXPECT_EQ(app["environment"]["FLAG"].Scalar(), "yes");
  EXPECT_EQ(after["services"]["web"]["restart"].Scalar(), "no");
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(app["healthcheck"]["test"][i].Scalar(), before["services"]["app"]["healthcheck"]["test"][i].Scalar());
  }
  EXPECT_EQ(after["services"]["app"]["ports"][1].Tag(), "?");
  EXPECT_EQ(after["services"]["app"]["environment"]["PLAIN"].Tag(), "?");
  EXPECT_EQ(after["services"]["app"]["healthcheck"]["retries"].Tag(), "?");
  EXPECT_EQ(after["services"]["app"]["environment"]["MULTI"].Scalar(), "line one\nline two\n");
}

TEST(PinComposeTest, RefusesWhatItCannotPin) {
  EXPECT_THAT(PinCompose(kCompose, {{"db", "x@sha256:cc"}}).error().message(), HasSubstr("no service db"));
  EXPECT_FALSE(PinCompose("services: [a, b]\n", {}));
  EXPECT_FALSE(PinCompose("version: '3'\n", {}));
}

// What a release keeps of the project: read-only mounts and env files from
// app/ and docker/, and nothing a container may write or that lies elsewhere.
TEST(ReleaseFilesTest, ReadOnlyConfigurationIsKeptAndStateIsNot) {
  const std::string compose = R"(services:
  app:
    image: a
    env_file: ./app/.env
    volumes:
      - ./app/.npmrc:/usr/app/.npmrc:ro
      - ./docker/app/logs:/usr/app/logs
      - ./docker/nginx/conf.d/:/etc/nginx/conf.d:ro,z
      - data:/var/lib/data:ro
      - /etc/hosts:/etc/hosts:ro
      - ./app/../secrets:/s:ro
      - ./other/x:/x:ro
  db:
    image: b
    env_file:
      - ./docker/db.env
      - path: ./app/.env
        required: false
    volumes:
      - type: bind
        source: ./docker/mysql/my.cnf
        target: /etc/mysql/conf.d/my.cnf
        read_only: true
      - type: bind
        source: ./docker/mysql/data
        target: /var/lib/mysql
volumes:
  data: {}
)";
  auto files = ReleaseFiles(compose);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_THAT(*files,
              ElementsAre("app/.npmrc", "docker/nginx/conf.d", "app/.env", "docker/mysql/my.cnf", "docker/db.env"));

  auto pinned = PinCompose(compose, {}, [](const std::string& rel) { return "/w/releases/3/files/" + rel; });
  ASSERT_TRUE(pinned) << pinned.error().message();
  const YAML::Node doc = YAML::Load(*pinned);
  const YAML::Node app = doc["services"]["app"], db = doc["services"]["db"];
  EXPECT_EQ(app["env_file"].as<std::string>(), "/w/releases/3/files/app/.env");
  EXPECT_EQ(app["volumes"][0].as<std::string>(), "/w/releases/3/files/app/.npmrc:/usr/app/.npmrc:ro");
  EXPECT_EQ(app["volumes"][1].as<std::string>(), "./docker/app/logs:/usr/app/logs");
  EXPECT_EQ(app["volumes"][2].as<std::string>(), "/w/releases/3/files/docker/nginx/conf.d:/etc/nginx/conf.d:ro,z");
  for (int i : {3, 4, 5, 6})
    EXPECT_EQ(app["volumes"][i].as<std::string>(),
              YAML::Load(compose)["services"]["app"]["volumes"][i].as<std::string>());
  EXPECT_EQ(db["env_file"][0].as<std::string>(), "/w/releases/3/files/docker/db.env");
  EXPECT_EQ(db["env_file"][1]["path"].as<std::string>(), "/w/releases/3/files/app/.env");
  EXPECT_EQ(db["volumes"][0]["source"].as<std::string>(), "/w/releases/3/files/docker/mysql/my.cnf");
  EXPECT_EQ(db["volumes"][1]["source"].as<std::string>(), "./docker/mysql/data");
}

// Kept by content: whole, links as links; the same content kept once and in
// the same place, so a service's mounts do not move when its files did not
// change; a change, a mode or a link's target, makes a new place.
TEST(ReleaseFilesTest, KeptByContentWholeWithLinksAsLinksAndAMissingOneNamed) {
  auto dir = utils::TempDir::Create("kv-release-files");
  ASSERT_TRUE(dir);
  const std::string project = dir->path() + "/project", store = dir->path() + "/files";
  ts::WriteAll(project + "/docker/nginx/conf.d/site.conf", "server {}\n");
  fs::create_symlink("/etc/passwd", project + "/docker/nginx/conf.d/outside");
  ts::WriteAll(project + "/app/.env", "A=1\n");
  auto kept = KeepReleaseFiles({"docker/nginx/conf.d", "app/.env"}, project, store);
  ASSERT_TRUE(kept) << kept.error().message();
  const std::string conf = store + "/" + kept->at("docker/nginx/conf.d") + "/docker/nginx/conf.d";
  EXPECT_EQ(ts::ReadAll(conf + "/site.conf"), "server {}\n");
  EXPECT_TRUE(fs::is_symlink(conf + "/outside"));
  EXPECT_EQ(ts::ReadAll(store + "/" + kept->at("app/.env") + "/app/.env"), "A=1\n");

  auto again = KeepReleaseFiles({"docker/nginx/conf.d", "app/.env"}, project, store);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *kept) << "unchanged content keeps its place";

  const struct {
    const char* label;
    std::function<void()> change;
  } changes[] = {
      {"a byte", [&] { ts::WriteAll(project + "/docker/nginx/conf.d/site.conf", "server {}\n\n"); }},
      {"a mode",
       [&] {
         fs::permissions(project + "/docker/nginx/conf.d/site.conf", fs::perms::owner_exec, fs::perm_options::add);
       }},
      {"a link's target",
       [&] {
         fs::remove(project + "/docker/nginx/conf.d/outside");
         fs::create_symlink("/etc/group", project + "/docker/nginx/conf.d/outside");
       }},
  };
  std::set<std::string> seen = {kept->at("docker/nginx/conf.d")};
  for (const auto& c : changes) {
    c.change();
    auto changed = KeepReleaseFiles({"docker/nginx/conf.d", "app/.env"}, project, store);
    ASSERT_TRUE(changed) << c.label;
    EXPECT_TRUE(seen.insert(changed->at("docker/nginx/conf.d")).second) << c.label << ": a new place";
    EXPECT_EQ(changed->at("app/.env"), kept->at("app/.env")) << c.label;
  }

  // Only what a release still uses stays, with nothing of a cut keep.
  fs::create_directories(store + "/.new-1-0/app");
  ASSERT_TRUE(PruneReleaseFiles(store, {kept->at("app/.env")}));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(store)) left.push_back(e.path().filename().string());
  EXPECT_THAT(left, ElementsAre(kept->at("app/.env")));

  auto missing = KeepReleaseFiles({"app/.npmrc"}, project, store);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "app/.npmrc is mounted read-only but missing: a release keeps it");
}

TEST(ImageReferenceTest, RepositoryAndTag) {
  struct Case {
    const char* ref;
    const char* repository;
    const char* tag;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1:5000/app:1.2", "127.0.0.1:5000/app", "1.2"},
                                         {"127.0.0.1:5000/app", "127.0.0.1:5000/app", "latest"},
                                         {"127.0.0.1:5000/ns/app@sha256:ab", "127.0.0.1:5000/ns/app", "latest"},
                                         {"app:2", "app", "2"},
                                         {"localhost:5000/app", "localhost:5000/app", "latest"}}) {
    EXPECT_EQ(ImageRepository(c.ref), c.repository) << c.ref;
    EXPECT_EQ(ImageTag(c.ref), c.tag) << c.ref;
  }
}

TEST(HealthGateJudgeTest, PassWaitOrFail) {
  struct Case {
    const char* state;
    int restartsAtStart;
    bool ok;
    const char* failed;
    const char* waiting;
  };
  for (const Case& c : std::vector<Case>{
           {"running 0 0 ", 0, true, "", ""},
           {"running 0 0 healthy", 0, true, "", ""},
           {"running 0 0 starting", 0, false, "", "health check starting"},
           {"running 0 0 unhealthy", 0, false, "unhealthy", ""},
           {"exited 3 0 ", 0, false, "exited (3)", ""},
           {"dead 137 0 ", 0, false, "dead (137)", ""},
           {"running 0 2 healthy", 2, true, "", ""},  // restarts from before the gate began
           {"running 0 3 healthy", 2, false, "restarting (3 restarts)", ""},
           {"restarting 1 1 ", 1, false, "", "restarting"},
           {"created 0 0 ", 0, false, "", "created"},
           {"", 0, false, "", "gone"},
       }) {
    const Verdict v = Judge(ParseContainerState(c.state), c.restartsAtStart);
    EXPECT_EQ(v.ok, c.ok) << c.state;
    EXPECT_EQ(v.failed, c.failed) << c.state;
    EXPECT_EQ(v.waiting, c.waiting) << c.state;
  }
}

// The gate over a scripted engine and a clock the test moves: one service,
// one container, whose state at each look is the next of `looks` (the last
// one stays).
TEST(HealthGateTest, PassesOnlyWhenEverythingHoldsForTheSettlingPeriod) {
  using namespace std::chrono_literals;
  const std::string healthy = "running 0 0 healthy", starting = "running 0 0 starting";
  const struct {
    const char* label;
    std::vector<std::pair<std::string, int>> looks;  // state, how many looks
    std::chrono::milliseconds settle;
    bool passed;
    const char* reason;
    std::chrono::seconds took;
  } cases[] = {
      {"holds for the period", {{healthy, 0}}, 10s, true, "", 10s},
      {"crashes while settling", {{healthy, 5}, {"exited 1 0 ", 0}}, 10s, false, "service app is exited (1)", 5s},
      {"restarts while settling",
       {{healthy, 3}, {"running 0 1 healthy", 0}},
       10s,
       false,
       "restarting (1 restarts)",
       3s},
      {"settling starts again after a bad look", {{healthy, 4}, {starting, 2}, {healthy, 0}}, 10s, true, "", 16s},
      {"no period: the first good look", {{starting, 2}, {healthy, 0}}, 0s, true, "", 2s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::ScriptedRunner runner;
    runner.on({"docker", "ps"}, {.output = "c1\n"});
    for (auto it = c.looks.rbegin(); it != c.looks.rend(); ++it) {
      runner.on({"docker", "inspect", "--format"}, {.output = it->first + "\n", .times = it->second});
    }
    std::chrono::steady_clock::time_point t{};
    const auto start = t;
    const GateResult gate = RunHealthGate(runner, {.project = "p",
                                                   .services = {"app"},
                                                   .timeout = 60s,
                                                   .settle = c.settle,
                                                   .poll = 1s,
                                                   .now = [&t] { return t; },
                                                   .sleep = [&t](std::chrono::milliseconds d) { t += d; }});
    EXPECT_EQ(gate.passed, c.passed) << gate.reason;
    EXPECT_THAT(gate.reason, HasSubstr(c.reason));
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t - start), c.took);
  }
}

class ReleaseStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kv-release-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string folder() const { return dir_.string(); }
  void add(int number, const std::string& state) {
    ASSERT_TRUE(WriteRelease(
        {.number = number,
         .state = state,
         .images = {{.service = "app", .repository = "r/app", .digest = "sha256:0" + std::to_string(number)}}},
        folder()));
  }
  std::vector<int> numbers() {
    auto all = ListReleases(folder());
    EXPECT_TRUE(all) << all.error().message();
    std::vector<int> out;
    for (const auto& r : *all) out.push_back(r.number);
    return out;
  }
  fs::path dir_;
};

TEST_F(ReleaseStoreTest, ReadBackNewestFirstAndStrangersIgnored) {
  add(1, "kept");
  add(10, "current");
  add(2, "previous");
  fs::create_directories(dir_ / "notes");
  fs::create_directories(dir_ / "11");  // a number without a record
  EXPECT_THAT(numbers(), ElementsAre(10, 2, 1));
  auto all = ListReleases(folder());
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)[0].images[0].Reference(), "r/app@sha256:010");
  EXPECT_EQ(CurrentRelease(*all)->number, 10);
  EXPECT_EQ(ts::ModeOf((dir_ / "10" / "release.json").string()), 0600u);
}

TEST_F(ReleaseStoreTest, DamagedRecordIsNamed) {
  add(1, "current");
  ts::WriteAll((dir_ / "2" / "release.json").string(), "{\"number\": 2, \"state\": ");
  auto all = ListReleases(folder());
  ASSERT_FALSE(all);
  EXPECT_THAT(all.error().message(), HasSubstr("2/release.json"));
  ts::WriteAll((dir_ / "2" / "release.json").string(), "{\"number\": 3}");
  EXPECT_THAT(ListReleases(folder()).error().message(), HasSubstr("names release 3"));
}

TEST_F(ReleaseStoreTest, PruneKeepsTheNewestAndNeverTheCurrentOrPrevious) {
  const struct {
    const char* label;
    std::vector<const char*> states;  // release 1 first
    int keep;
    std::vector<int> left;  // newest first
  } cases[] = {
      {"the oldest good one goes", {"kept", "kept", "previous", "current"}, 3, {4, 3, 2}},
      // A rollback can leave the current release older than failed ones;
      // failed deploys never push out one that can be rolled back to.
      {"failed ones count apart", {"kept", "previous", "current", "failed", "failed", "failed"}, 2, {6, 5, 3, 2}},
      {"never current or previous", {"previous", "current", "kept", "kept"}, 2, {4, 3, 2, 1}},
      {"nor one still deploying", {"kept", "previous", "current", "deploying"}, 2, {4, 3, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_);
    for (std::size_t i = 0; i < c.states.size(); ++i) add(static_cast<int>(i + 1), c.states[i]);
    auto removed = PruneReleases(c.keep, folder());
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_THAT(numbers(), ::testing::ElementsAreArray(c.left));
  }
}

TEST(RollbackTargetTest, ChoosesAsAnOperatorExpects) {
  auto r = [](int n, const char* state, std::string reason = "") {
    return Release{.number = n, .state = state, .reason = std::move(reason)};
  };
  const std::string broughtBack = std::string(kInterrupted) + "; release 3 was brought back";
  struct Case {
    const char* name;
    std::vector<Release> all;  // newest first
    std::optional<int> to;
    int target;           // 0: refused
    const char* refusal;  // part of the refusal
  };
  for (const Case& c : std::vector<Case>{
           {"the previous one", {r(3, "current"), r(2, "previous"), r(1, "kept")}, {}, 2, ""},
           {"failed ones passed over", {r(4, "failed"), r(3, "current"), r(2, "failed"), r(1, "previous")}, {}, 1, ""},
           // After a rollback the current one is older than the previous.
           {"only older ones", {r(3, "previous"), r(2, "current"), r(1, "kept")}, {}, 1, ""},
           {"named", {r(3, "current"), r(2, "previous"), r(1, "kept")}, 1, 1, ""},
           {"named newer", {r(3, "previous"), r(2, "current")}, 3, 3, ""},
           {"after an interrupted deploy",
            {r(4, "failed", kInterrupted), r(3, "current"), r(2, "previous")},
            {},
            3,
            ""},
           {"once brought back", {r(4, "failed", broughtBack), r(3, "current"), r(2, "previous")}, {}, 2, ""},
           {"nothing earlier", {r(1, "current")}, {}, 0, "no earlier release"},
           {"named current", {r(2, "current"), r(1, "previous")}, 2, 0, "already the current"},
           {"named failed", {r(2, "failed", "unhealthy"), r(1, "current")}, 2, 0, "failed its health gate (unhealthy)"},
           {"named unknown", {r(1, "current")}, 7, 0, "no release 7"},
       }) {
    auto target = ChooseRollbackTarget(c.all, c.to);
    if (c.target) {
      ASSERT_TRUE(target) << c.name << ": " << target.error().message();
      EXPECT_EQ(target->number, c.target) << c.name;
    } else {
      ASSERT_FALSE(target) << c.name;
      EXPECT_THAT(target.error().message(), HasSubstr(c.refusal)) << c.name;
    }
  }
}

TEST_F(ReleaseStoreTest, TheBackupARollbackRestoresIsTheOneTakenAfterTheRelease) {
  for (const auto& [number, backup] :
       std::vector<std::pair<int, std::string>>{{1, ""}, {2, "b2"}, {3, ""}, {4, "b4"}}) {
    ASSERT_TRUE(WriteRelease({.number = number, .state = "kept", .backup = backup}, folder()));
  }
  kv::testing::ScriptedRunner runner;
  ReleaseManager releases({.folder = folder()}, std::make_shared<kv::testing::RecordingLogger>(), runner,
                          [] { return std::string(); });
  EXPECT_EQ(*releases.BackupAfter(1), "b2");
  EXPECT_EQ(*releases.BackupAfter(2), "b4");  // 3 was deployed without one
  EXPECT_EQ(*releases.BackupAfter(3), "b4");
  EXPECT_THAT(releases.BackupAfter(4).error().message(), HasSubstr("no backup was taken after release 4"));
}

// What a deploy refuses before it changes anything: no backup, no build, no
// release recorded, nothing brought up.
TEST_F(ReleaseStoreTest, ADeployRefusedInPreflightChangesNothing) {
  struct Case {
    const char* name;
    std::string compose;
    int configExit;
    const char* refusal;
  };
  for (const Case& c : std::vector<Case>{
           {"compose file invalid", "services:\n  app:\n    image: 127.0.0.1:5999/app:1\n", 1,
            "the project's compose files are not valid"},
           {"image from elsewhere", "services:\n  web:\n    image: nginx:latest\n", 0,
            "service web uses image nginx:latest, which is not in the local registry 127.0.0.1:5999"},
           {"no image at all", "services:\n  web:\n    command: [true]\n", 0, "uses image (none)"},
           {"no services", "version: '3'\n", 0, "docker-compose.yml: services is missing"},
       }) {
    ts::WriteAll((dir_ / "docker-compose.yml").string(), c.compose);
    kv::testing::ScriptedRunner runner;
    runner.on({"docker-compose", "config"}, {.exitCode = c.configExit, .output = "services.app: bad"});
    int backups = 0;
    ReleaseManager releases({.registry = "127.0.0.1:5999", .workDir = folder(), .folder = folder() + "/releases"},
                            std::make_shared<kv::testing::RecordingLogger>(), runner, [&] {
                              ++backups;
                              return Result<std::string>("b1");
                            });
    auto deployed = releases.Deploy();
    ASSERT_FALSE(deployed) << c.name;
    EXPECT_THAT(deployed.error().message(), HasSubstr(c.refusal)) << c.name;
    EXPECT_EQ(backups, 0) << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "releases")) << c.name;
    for (const auto& line : runner.commandLines()) EXPECT_THAT(line, HasSubstr("config -q")) << c.name;
  }
}

TEST(ComposeProjectNameTest, AsDockerComposeNamesIt) {
  ::unsetenv("COMPOSE_PROJECT_NAME");
  EXPECT_EQ(ComposeProjectName("/srv/My App.v2"), "myappv2");
  EXPECT_EQ(ComposeProjectName("/opt/shop_front-1"), "shop_front-1");
  ::setenv("COMPOSE_PROJECT_NAME", "named", 1);
  EXPECT_EQ(ComposeProjectName("/opt/other"), "named");
  ::unsetenv("COMPOSE_PROJECT_NAME");
}

}  // namespace
}  // namespace kv::core

// The scaffold `app create` writes, deployed as releases on a platform the
// offline bundle installed: a change of the application alone leaves the
// database's and nginx's containers running as they were, through a deploy
// that passes the gate and through one that fails it and goes back.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "tests/support/files.hpp"
#include "tests/support/sandbox_guard.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/session.hpp"

namespace fs = std::filesystem;
namespace ts = kv::testsupport;
using namespace kv::testsupport::session;

namespace {

// A service's container as the engine tells it: its id and when it started.
std::string containerOf(const std::string& service) {
  Outcome ps = run("docker", {"ps", "-q", "--no-trunc", "--filter", "label=com.docker.compose.service=" + service});
  const std::string id = ps.output.substr(0, ps.output.find('\n'));
  if (id.empty()) return "";
  Outcome started = run("docker", {"inspect", "--format", "{{.State.StartedAt}}", id});
  return id + " " + started.output.substr(0, started.output.find('\n'));
}

std::map<std::string, std::string> containers() {
  std::map<std::string, std::string> all;
  for (const char* service : {"app", "nginx", "mysql"}) all[service] = containerOf(service);
  return all;
}

std::string releaseState(const WorkDir& work, int number) {
  const auto doc = nlohmann::json::parse(
      ts::ReadAll((work.path() / "releases" / std::to_string(number) / "release.json").string()), nullptr, false);
  return doc.is_object() ? doc.value("state", "") : "";
}

class ScaffoldRelease : public ::testing::Test {
 protected:
  void SetUp() override { KV_REQUIRE_SANDBOX(); }
  void TearDown() override { KV_REQUIRE_SANDBOX(); }
};

TEST_F(ScaffoldRelease, AnApplicationOnlyChangeLeavesTheDatabaseContainerAsItWas) {
  WorkDir work("kv-scaffold-release");
  // The registry's configuration away from a distribution's own under
  // /etc/docker; a gate long enough for the scaffold's health checks.
  ts::WriteAll((work.path() / "configs/config.yaml").string(),
               "registry:\n    config_path: /srv/kv-registry-conf\n"
               "app:\n    health_timeout: 90\n");
  Outcome installed = work.korvanta({"install", "--offline"});
  ASSERT_EQ(installed.status, 0) << lastScreen(installed.output);
  for (std::vector<std::string> args : {std::vector<std::string>{"app", "create"}, {"app", "init"}}) {
    Outcome o = work.korvanta(args);
    ASSERT_EQ(o.status, 0) << args[1] << "\n" << o.output;
  }
  // The test images' busybox has no `nc -z`: the application's health check
  // asks over HTTP instead, as the operator may write it.
  const std::string compose = ts::ReadAll((work.path() / "docker-compose.yml").string());
  const std::string ncCheck = "nc -z 127.0.0.1 8000 || exit 1";
  ASSERT_NE(compose.find(ncCheck), std::string::npos) << compose;
  ts::WriteAll((work.path() / "docker-compose.yml").string(),
               std::string(compose).replace(compose.find(ncCheck), ncCheck.size(),
                                            "wget -qO- http://127.0.0.1:8000/ || exit 1"));
  const fs::path project = work.path() / "app/project-demo";
  fs::copy(fs::path(ts::SourceDir()) / "tests/fixtures/demo/project-demo", project);

  Outcome first = work.korvanta({"app", "deploy"});
  ASSERT_EQ(first.status, 0) << first.output;
  const auto before = containers();
  for (const auto& [service, container] : before) ASSERT_FALSE(container.empty()) << service << " does not run";

  // Only the application's code changes: its image is new, the database's
  // and nginx's images, configuration and kept files are not.
  ts::WriteAll((project / "package.json").string(),
               "{\n  \"name\": \"project-demo\",\n  \"version\": \"1.0.1\",\n  \"private\": true\n}\n");
  Outcome second = work.korvanta({"app", "deploy"});
  ASSERT_EQ(second.status, 0) << second.output;
  const auto after = containers();
  EXPECT_EQ(after.at("mysql"), before.at("mysql")) << "the database's container was recreated or restarted";
  EXPECT_EQ(after.at("nginx"), before.at("nginx"));
  EXPECT_NE(after.at("app"), before.at("app")) << "the new application did not start";

  // An application that never answers its health check: the gate gives up
  // and release 2 comes back, the database still untouched.
  const fs::path dockerfile = work.path() / "app/Dockerfile";
  const std::string good = ts::ReadAll(dockerfile.string());
  ts::WriteAll(dockerfile.string(), good + "\nCMD [\"sh\", \"-c\", \"sleep 600\"]\n");
  ts::WriteAll((work.path() / "configs/config.yaml").string(),
               "registry:\n    config_path: /srv/kv-registry-conf\n"
               "app:\n    health_timeout: 45\n");
  // Watched from here: the release is marked failed as the gate gives up.
  auto bad = work.start({"app", "deploy"});
  ASSERT_TRUE(bad) << bad.error().message();
  std::chrono::steady_clock::time_point gaveUp{};
  EXPECT_TRUE(ts::WaitUntil([&] { return releaseState(work, 3) == "failed"; }, std::chrono::minutes(5),
                            std::chrono::milliseconds(50)));
  gaveUp = std::chrono::steady_clock::now();
  auto ended = (*bad)->Wait();
  const auto back = std::chrono::steady_clock::now() - gaveUp;
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exitCode, 1);
  EXPECT_EQ(releaseState(work, 2), "current");
  EXPECT_EQ(containerOf("mysql"), before.at("mysql"));
  EXPECT_EQ(containerOf("nginx"), before.at("nginx"));
  // How long going back took once the gate gave up: a figure for the
  // operator, not a check (the machine's load decides it).
  std::cout << "scaffold rollback: " << std::chrono::duration_cast<std::chrono::milliseconds>(back).count() / 1000.0
            << " s from the gate giving up to the command's end\n";
  ts::WriteAll(dockerfile.string(), good);
  Outcome down = work.korvanta({"app", "stop"});
  EXPECT_EQ(down.status, 0) << down.output;
}

}  // namespace

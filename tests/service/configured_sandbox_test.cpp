// An operator's own settings reach the host: the registry on another port and
// the engine's data elsewhere, through install, the application and
// uninstall. Runs inside the test sandbox on the real programs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/pkg/utils/port_holder.hpp"
#include "tests/support/sandbox_guard.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/session.hpp"

namespace fs = std::filesystem;
namespace ts = kv::testsupport;
using namespace kv::testsupport::session;

namespace {

// The last 3000 characters of the output. The size is compared before subtracting because it is
// unsigned: 5000 characters start at 2000, while 1200 start at 0 rather than at a wrapped-around
// offset.
std::string tail(const Outcome& o) { return o.output.substr(o.output.size() > 3000 ? o.output.size() - 3000 : 0); }

}  // namespace

TEST(Configured, RegistryPortAndDataRootReachEveryPart) {
  KV_REQUIRE_SANDBOX();
  WorkDir work("kv-configured");
  fs::create_directories(work.path() / "configs");
  // The temporary stream closes at the end of this statement, so the settings are on disk before
  // the install starts.
  std::ofstream(work.path() / "configs/config.yaml") << "docker:\n"
                                                        "  data_root: /data/engine\n"
                                                        "registry:\n"
                                                        "  port: 5055\n";

  // Fatal on failure, since every later check needs an installed host.
  Outcome install = work.korvanta({"install", "--offline"});
  ASSERT_EQ(install.status, 0) << tail(install);
  // The green colour codes are part of the text counted, so an uncoloured screen would count 0.
  EXPECT_EQ(count(lastScreen(install.output), "[\x1b[32mOK\x1b[0m]"), 5) << lastScreen(install.output);
  const auto daemon = nlohmann::json::parse(slurp("/etc/docker/daemon.json"));
  EXPECT_EQ(daemon["data-root"], "/data/engine");
  // Searched in the dumped text, so neither the entry's place in the list nor anything written
  // around the address matters.
  EXPECT_NE(daemon["insecure-registries"].dump().find("127.0.0.1:5055"), std::string::npos) << daemon.dump();
  EXPECT_TRUE(fs::is_directory("/data/engine"));
  EXPECT_FALSE(fs::exists("/data/docker"));
  // An answer here shows the registry listening on the configured port, and the image name in it
  // shows that loading pushed there too.
  ts::HttpResponse catalog = ts::HttpGet("http://127.0.0.1:5055/v2/_catalog");
  ASSERT_EQ(catalog.status, 200);
  EXPECT_NE(catalog.body.find("\"mysql-amd64\""), std::string::npos) << catalog.body;
  // With the answer on 5055, a free 5000 shows the registry moved rather than listening on both.
  EXPECT_TRUE(kv::utils::CheckPortAvailable(5000)) << "something listens on the default port";

  // The application's images come from the configured registry.
  for (std::vector<std::string> args : {std::vector<std::string>{"app", "create"}, {"app", "init"}}) {
    Outcome o = work.korvanta(args);
    ASSERT_EQ(o.status, 0) << args[1] << "\n" << tail(o);
  }
  EXPECT_NE(slurp(work.path() / "docker-compose.yml").find("image: 127.0.0.1:5055/mysql-amd64:8.0.37"),
            std::string::npos);
  // Matched only up to the image name's dash, so the Node version can change without breaking
  // this.
  EXPECT_NE(slurp(work.path() / "app/Dockerfile").find("FROM 127.0.0.1:5055/node-"), std::string::npos);
  // Must come between the two loops: the copy needs the app folder to exist, and the build comes
  // next.
  fs::copy(fs::path(ts::SourceDir()) / "tests/fixtures/demo/project-demo", work.path() / "app/project-demo");
  for (std::vector<std::string> args : {std::vector<std::string>{"app", "build"}, {"app", "start"}}) {
    Outcome o = work.korvanta(args);
    ASSERT_EQ(o.status, 0) << args[1] << "\n" << tail(o);
  }
  Outcome report = work.korvanta({"report"});
  EXPECT_EQ(report.status, 0);
  EXPECT_NE(report.output.find("mysql-amd64"), std::string::npos) << report.output;

  // Uninstall takes the configured data root away. Its output is a pipe, as
  // under Ansible: a line per step, no escape code.
  Outcome uninstall = run((work.path() / "korvanta").string(), {"uninstall"}, work.path().string());
  EXPECT_EQ(uninstall.status, 0) << tail(uninstall);
  EXPECT_EQ(uninstall.output.find('\x1b'), std::string::npos) << uninstall.output;
  EXPECT_NE(uninstall.output.find("[7/7] Cleaning Up: Completed"), std::string::npos) << uninstall.output;
  EXPECT_FALSE(fs::exists("/data/engine"));
  EXPECT_FALSE(fs::exists("/usr/local/bin/registry"));
}

// The status report's database section against a real MySQL-protocol
// server: the bundle's MariaDB-based mysql image run by docker-compose on the
// bundle's engine, inside the sandbox.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/report.hpp"
#include "internal/pkg/utils/process.hpp"
#include "tests/pkg/report/registry_push.hpp"
#include "tests/support/configs.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/sandbox_guard.hpp"
#include "tests/support/servers.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;
namespace ts = kv::testsupport;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Written into the compose file as the root password. The first test checks that this text appears
// nowhere in the report.
const char* kPassword = "Kv-Report-Pw1";
// A dash in red, then a colour reset: what a terminal report shows for a version or plugin it
// could not get.
const char* kRedDash = "\x1b[31m-\x1b[0m";

// The real runner, counting the health checks the report makes.
class CountingRunner final : public utils::ProcessRunner {
 public:
  std::atomic<int> healthChecks{0};
  Result<utils::ProcessResult> Run(const utils::Command& cmd) override {
    // A health check is known by its exact format argument, with docker as the program and inspect
    // as its first argument. It is counted before it runs, so a failing check counts too. The
    // fixture's own health() goes straight to DefaultRunner and leaves the count alone.
    const bool health = std::find(cmd.args.begin(), cmd.args.end(), "{{.State.Health.Status}}") != cmd.args.end();
    if (cmd.program == "docker" && !cmd.args.empty() && cmd.args[0] == "inspect" && health) ++healthChecks;
    return utils::DefaultRunner().Run(cmd);
  }
  // Forwards without counting: the count covers commands that go through Run.
  Result<std::unique_ptr<utils::Child>> Start(const utils::Command& cmd) override {
    return utils::DefaultRunner().Start(cmd);
  }
};

// healthTest is pasted in as raw YAML, so callers pass a flow list with its quotes, such as
// ["CMD", "false"]. Only the container's port is named, so docker picks the host port and a test
// has to ask for it. The general log goes to a fixed file so that a test can read back the
// statements the server received.
std::string compose(const std::string& healthTest) {
  return std::string(
             "version: \"3\"\n"
             "services:\n"
             "  mysql:\n"
             "    image: mysql:8.0.37\n"
             "    command: [\"mariadbd\", \"--general-log=1\", \"--general-log-file=/var/lib/mysql/general.log\"]\n"
             "    environment:\n"
             "      MYSQL_ROOT_PASSWORD: \"") +
         kPassword +
         "\"\n"
         "      MYSQL_DATABASE: app\n"
         "    ports:\n"
         "      - \"3306\"\n"
         "    healthcheck:\n"
         "      test: " +
         healthTest +
         "\n"
         "      interval: 1s\n"
         "      timeout: 3s\n"
         "      retries: 3\n";
}

// code stays -1 when the program could not be run at all; out then holds the error's message.
struct Ran {
  int code = -1;
  std::string out;
};

// Standard error is merged into out, so an assertion that prints out on failure also shows what
// the program complained about.
Ran run(const std::string& program, const std::vector<std::string>& args, const std::string& workDir = "") {
  utils::Command cmd{.program = program, .args = args};
  cmd.workDir = workDir;
  cmd.stdoutMode = utils::Output::Capture;
  cmd.stderrMode = utils::Output::Merge;
  auto r = utils::DefaultRunner().Run(cmd);
  if (!r) return {-1, r.error().message()};
  return {r->exitCode, r->out};
}

class ReportDatabaseTest : public ::testing::Test {
 protected:
  // The bundle's programs are put in place before the engine starts, and the images are loaded
  // once it is up. Outside the sandbox this returns early and engine_ stays null, which is why
  // SetUp has KV_REQUIRE_SANDBOX ahead of its null check.
  static void SetUpTestSuite() {
    if (!ts::InSandbox()) return;
    auto bin = ts::UseBundleBinaries();
    ASSERT_TRUE(bin.has_value()) << bin.error().message();
    auto engine = ts::Dockerd::Start();
    ASSERT_TRUE(engine.has_value()) << engine.error().message();
    // One engine serves the whole suite. Ownership passes to the static pointer until
    // TearDownTestSuite deletes it; deleting null after an early return does nothing.
    engine_ = std::move(*engine).release();
    auto loaded = ts::LoadBundleImages({"mysql#8.0.37"});
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }

  void SetUp() override {
    KV_REQUIRE_SANDBOX();
    ASSERT_NE(engine_, nullptr);
    auto dir = ts::TempDir::Create("kv-report-project");
    ASSERT_TRUE(dir.has_value());
    project_.emplace(std::move(*dir));
  }
  void TearDown() override {
    // The project folder still exists here, as project_ is destroyed after TearDown, so
    // docker-compose can read its file. The -v also removes the volumes, so no database data
    // outlives the test.
    if (up_) run("docker-compose", {"down", "-v"}, project_->path());
  }

  // The temporary stream closes at the end of the statement, so the text is on disk before
  // docker-compose reads it.
  void writeCompose(const std::string& text) { std::ofstream(*project_ / "docker-compose.yml") << text; }

  void up() {
    Ran r = run("docker-compose", {"up", "-d"}, project_->path());
    ASSERT_EQ(r.code, 0) << r.out;
    // Set after a successful start only, so a test that never brings the project up skips the
    // teardown command.
    up_ = true;
  }

  // Takes the first line of the output. Without a newline, find gives npos and substr keeps the
  // whole text.
  std::string containerId() {
    Ran id = run("docker-compose", {"ps", "-q", "mysql"}, project_->path());
    return id.out.substr(0, id.out.find('\n'));
  }

  // Keeps docker's trailing newline, hence the comparisons with "healthy\n".
  std::string health() { return run("docker", {"inspect", "-f", "{{.State.Health.Status}}", containerId()}).out; }

  // Both output streams share one sink, so the returned text holds everything printed. The sink is
  // marked as a terminal, which brings in the colour codes the tests match. EXPECT is used because
  // ASSERT needs a function returning void.
  std::string report(CountingRunner& runner) {
    ReportManager m(cfg_, logger_, runner);
    std::ostringstream out;
    output::StreamSink sink(out);
    output::Output terminal(sink, sink, {.outTerminal = true});
    m.SetOutput(terminal);
    m.SetWorkDir(project_->path());
    m.SetHostIdentifier([] { return std::string("test-uuid"); });
    EXPECT_TRUE(m.GenerateReport().has_value());
    return out.str();
  }

  static ts::Dockerd* engine_;
  std::optional<ts::TempDir> project_;
  bool up_ = false;
  config::Config cfg_ = kv::testing::withRegistryPort(5000);
  std::shared_ptr<testing::RecordingLogger> logger_ = std::make_shared<testing::RecordingLogger>();
};

ts::Dockerd* ReportDatabaseTest::engine_ = nullptr;

TEST_F(ReportDatabaseTest, HealthyDatabaseShowsVersionAndPluginAndIsLeftUnchanged) {
  writeCompose(compose(R"(["CMD", "mariadb-admin", "ping", "-h", "127.0.0.1"])"));
  up();
  // Readiness of the fixture: the first start initialises the data folder.
  ASSERT_TRUE(ts::WaitUntil([&] { return health() == "healthy\n"; }, 120s, 500ms)) << health();
  Ran port = run("docker-compose", {"port", "mysql", "3306"}, project_->path());
  ASSERT_EQ(port.code, 0) << port.out;
  std::string published = port.out.substr(port.out.rfind(':') + 1);
  published.erase(published.find_last_not_of("\r\n") + 1);
  std::string hostIP;
  // hostname -I prints the addresses separated by spaces; >> takes the first.
  std::istringstream(run("hostname", {"-I"}).out) >> hostIP;
  ASSERT_FALSE(hostIP.empty()) << "the engine's bridge gives the sandbox an address";

  CountingRunner runner;
  const std::string out = report(runner);
  EXPECT_THAT(out, HasSubstr("  Host:                mysql (" + hostIP + ")\n"));
  EXPECT_THAT(out, HasSubstr("  Port:                " + published + "\n"));
  EXPECT_THAT(out, HasSubstr("  User:                root\n  Password:            ********\n"
                             "  Database:            app\n  Version:             "));
  EXPECT_THAT(out, HasSubstr("MariaDB"));
  EXPECT_THAT(out, HasSubstr("  Plugin:              mysql_native_password\n"));
  EXPECT_THAT(out, Not(HasSubstr(kPassword)));
  EXPECT_EQ(runner.healthChecks, 2);  // one per connection, both healthy at once
  // The same server asked inside its container, by the project's list.
  EXPECT_THAT(out, HasSubstr("\x1b[36mDatabases\x1b[0m\n"));
  EXPECT_THAT(out, HasSubstr("  mysql:               mysql 10."));

  // The server saw the two reads and nothing that changes who may log in.
  Ran log = run("docker", {"exec", containerId(), "cat", "/var/lib/mysql/general.log"});
  ASSERT_EQ(log.code, 0) << log.out;
  // Finding these two reads also proves that the log was on, so the absence of GRANT and FLUSH
  // below means something.
  EXPECT_THAT(log.out, HasSubstr("SELECT VERSION()"));
  EXPECT_THAT(log.out, HasSubstr("SELECT Host, User, plugin FROM mysql.user WHERE User='root' LIMIT 1"));
  EXPECT_THAT(log.out, Not(HasSubstr("GRANT")));
  EXPECT_THAT(log.out, Not(HasSubstr("FLUSH")));
}

// One connection's whole wait (each check starts docker-compose, so the
// report's two waits would take minutes; the report's use of the outcome is
// covered by the scripted tests).
TEST_F(ReportDatabaseTest, ContainerThatNeverBecomesHealthyIsCheckedFifteenTimes) {
  // false exits with 1 each time, so the container can never become healthy.
  writeCompose(compose(R"(["CMD", "false"])"));
  up();
  CountingRunner runner;
  ReportManager m(cfg_, logger_, runner);
  m.SetWorkDir(project_->path());
  auto conn = m.getMySQLConnection({"mysql", "", "root", kPassword, "app"});
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message(), "failed to connect to MySQL after 15 attempts");
  // The message above spells out 15 while this uses the constant, so a change to kMySQLAttempts
  // needs both.
  EXPECT_EQ(runner.healthChecks, ReportManager::kMySQLAttempts);
  EXPECT_NE(health(), "healthy\n");
}

// The whole report on real programs: host facts, the registry sections from
// a registry on 127.0.0.1:5000, and a compose project that is not up.
TEST_F(ReportDatabaseTest, WholeReportWithRegistryAndProjectNotRunning) {
  auto registry = ts::Registry::Start({.port = 5000});
  ASSERT_TRUE(registry.has_value()) << registry.error().message();
  for (const char* tag : {"1.0", "2.0"}) {
    ASSERT_TRUE(testing::PushImage("http://127.0.0.1:5000", "app-amd64", tag).has_value());
  }
  // The file is written but up() is not called: the report finds a configured database without a
  // container.
  writeCompose(compose(R"(["CMD", "true"])"));

  CountingRunner runner;
  const std::string out = report(runner);
  for (const char* fact : {"Host IP:", "OS Version:", "Memory:", "CPU:", "Disk:"}) {
    // The label is padded to 20 columns, so "CPU:" is followed by 16 spaces, then one more space
    // and the dash.
    EXPECT_THAT(out, Not(HasSubstr(fmt::format("  {:<20} -\n", fact)))) << fact;
  }
  EXPECT_THAT(out, HasSubstr("  Hw UUID:             test-uuid\n"));
  EXPECT_THAT(out, HasSubstr("Loaded Images"));
  EXPECT_THAT(out, HasSubstr("  app-amd64:                   "));
  EXPECT_THAT(out, HasSubstr("\x1b[36mRegistry Images\x1b[0m\n"));
  EXPECT_THAT(out, HasSubstr(R"({"repositories":["app-amd64"]})"));

  EXPECT_THAT(out, HasSubstr("Database Configuration"));
  EXPECT_THAT(out, Not(HasSubstr("  Port:")));
  EXPECT_THAT(out, HasSubstr(std::string("  Version:             ") + kRedDash + "\n"));
  EXPECT_THAT(out, HasSubstr(std::string("  Plugin:              ") + kRedDash + "\n"));
  // With no container, the report has to give up before asking for its health.
  EXPECT_EQ(runner.healthChecks, 0);
}

}  // namespace
}  // namespace kv::core

// The status report against scripted outside programs: host facts and how
// they are written, the port lookup, the database wait, the whole report's layout
// and the return on an interrupt.
#include "internal/core/report.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/pkg/utils/signals.hpp"
#include "tests/support/configs.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/scripted_http.hpp"
#include "tests/support/scripted_runner.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedRunner;
using Reply = ScriptedRunner::Reply;

// A dash between the terminal codes for red and for reset: how the report marks a database value
// it could not get.
const char* kRedDash = "\x1b[31m-\x1b[0m";

// The line character takes several bytes in UTF-8, so it is appended as a string 80 times; the
// string constructor that repeats a single char could not build it.
std::string rule() {
  std::string r;
  for (int i = 0; i < 80; ++i) r += "─";
  return r + "\n";
}

// A section starts with a blank line, the title in cyan and a rule. It is written out here byte
// for byte, so a change in the report's layout shows up in the tests.
std::string heading(const std::string& title) { return "\n\x1b[36m" + title + "\x1b[0m\n" + rule(); }

// A private working folder, and docker-compose reachable on PATH there.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kv-report-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Creates the working folder along with bin, since missing parents are made too.
    fs::create_directories(dir_ / "bin");
    // The stub only has to be found on PATH; the replies the tests read come from the scripted
    // runner. It needs the execute permission set next, which a newly written file does not have.
    std::ofstream(dir_ / "bin" / "docker-compose") << "#!/bin/sh\nexit 0\n";
    fs::permissions(dir_ / "bin" / "docker-compose", fs::perms::owner_all);
    // PATH may be unset, and building a string from a null pointer is undefined, hence the
    // fallback to an empty one. The old value is kept for TearDown because the environment is
    // shared by all tests in the process.
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + oldPath_).c_str(), 1);
  }
  // Runs after a failed assertion as well, so a test that replaces PATH does not have to put it
  // back itself.
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }

  // Builds a manager whose surroundings are all fixed: identifier, host facts, output and folder.
  // The zero pause lets fifteen attempts finish at once. Tests that need something else, such as a
  // live registry or a long pause, override that setting on the result.
  std::unique_ptr<ReportManager> make() {
    auto m = std::make_unique<ReportManager>(cfg_, logger_, runner_);
    m->SetOutput(output_);
    m->SetWorkDir(dir_.string());
    m->SetHostIdentifier([] { return std::string("0a1b2c3d-0000-4000-8000-00000000abcd"); });
    m->SetRegistryBase("http://127.0.0.1:1");  // nothing listens there
    m->SetAttemptPause(std::chrono::milliseconds(0));
    m->SetHostFacts(sampleHost);
    return m;
  }

  // A host as the whole-report tests show it.
  static HostFacts sampleHost() {
    // Memory is left unset on purpose of the layout test, which expects a dash in that row. Eight
    // processors are listed but two are usable, so the report has to say 2 cores.
    HostFacts f;
    f.addresses = {"10.0.0.5", "172.17.0.1"};
    f.osPrettyName = "Debian GNU/Linux 12 (bookworm)";
    f.cpu = {"Xeon", 8};
    f.usableProcessors = 2;
    f.machine = "x86_64";
    f.rootDisk = hostinfo::DiskUsage{10ull << 30, 1ull << 30, 9ull << 30};
    return f;
  }

  // Uses the older file name docker-compose.yml, while other tests here write compose.yaml, so
  // both names are exercised.
  void writeCompose(const std::string& text) { std::ofstream(dir_ / "docker-compose.yml") << text; }

  // Counts recorded commands by how their joined line begins, so a short prefix such as "docker
  // inspect" covers calls with any arguments. The interrupt test also calls it from a second
  // thread while the report is running.
  int countCalls(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : runner_.commandLines()) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }

  fs::path dir_;
  std::string oldPath_;
  config::Config cfg_ = kv::testing::withRegistryPort(5000);
  std::shared_ptr<testing::RecordingLogger> logger_ = std::make_shared<testing::RecordingLogger>();
  ScriptedRunner runner_;
  // Order matters from here on: the sink refers to this stream and the output refers to the sink,
  // and members are initialised in the order they are declared.
  std::ostringstream out_;
  // A colour terminal, as an operator reads the report.
  output::StreamSink sink_{out_};
  // One sink serves both standard output and standard error, so out_ holds whatever the report
  // writes to either. Both are declared terminals, which turns colour on.
  output::Output output_{sink_, sink_, {.outTerminal = true, .errTerminal = true}};
};

// The host facts as free -g, df -h and the old lscpu/nproc/uname chain wrote
// them; the figures themselves come from the kernel (see hostinfo).
TEST(HostFactsText, MemoryDiskAndCPU) {
  constexpr std::uint64_t GiB = 1024ull * 1024 * 1024;
  // The inputs are in KiB: 24683496 / 1048576 is 23.5 and 20222424 / 1048576 is 19.3, giving 23
  // and 19. The next line is one KiB short of a full GB and gives 0.
  EXPECT_EQ(FormatMemory(hostinfo::Memory{24683496, 20222424}), "23 GB (Available: 19 GB)");  // cut down
  EXPECT_EQ(FormatMemory(hostinfo::Memory{1048575, 0}), "0 GB (Available: 0 GB)");
  EXPECT_EQ(FormatMemory(std::nullopt), "");
  // The percentage is used over used plus available, rounded up, as df does it: 41 / (41 + 53) is
  // 43.6, so 44. Dividing by the total of 98 would give about 42, because the total includes
  // reserved space.
  EXPECT_EQ(FormatDisk(hostinfo::DiskUsage{98 * GiB, 41 * GiB, 53 * GiB}),
            "98G (Used: 41G, Available: 53G, Use%: 44%)");
  EXPECT_EQ(FormatDisk(std::nullopt), "");

  struct Case {
    const char* name;
    std::string model;
    int listed, usable;
    std::string machine, want;
  };
  // The rows fix the order of preference: usable processors before listed ones, zero meaning
  // unknown for both, and the architecture only when there is neither a model nor a count.
  const Case cases[] = {
      {"model and usable processors", "AMD EPYC 7B13", 8, 2, "x86_64", "AMD EPYC 7B13 (2 cores)"},
      {"processors listed when the usable ones are unknown", "AMD EPYC 7B13", 4, 0, "x86_64",
       "AMD EPYC 7B13 (4 cores)"},
      {"no model: cores only", "", 4, 4, "aarch64", "CPU (4 cores)"},
      {"model only", "Neoverse-N1", 0, 0, "aarch64", "Neoverse-N1"},
      {"nothing but the architecture", "", 0, 0, "aarch64", "CPU (aarch64 architecture)"},
      {"nothing at all", "", 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostFacts facts;
    facts.cpu = {c.model, c.listed};
    facts.usableProcessors = c.usable;
    facts.machine = c.machine;
    EXPECT_EQ(FormatCPU(facts), c.want);
  }
}

// The report runs no program to learn about the host.
TEST_F(ReportTest, HostFactsStartNoProgram) {
  // Built directly and not through make(), which would put the sample host in place of the facts
  // read from the kernel.
  ReportManager m(cfg_, logger_, runner_);
  const HostFacts kernel = ReadHostFacts();
  // The first address is taken as the host's; a machine without any gives an empty string, so the
  // test also holds there.
  EXPECT_EQ(m.getHostIP(), kernel.addresses.empty() ? "" : kernel.addresses.front());
  EXPECT_EQ(m.getOSVersion(), kernel.osPrettyName);
  EXPECT_EQ(m.getCPUInfo(), FormatCPU(kernel));
  // Free memory and disk space can change between two readings, so these two are only checked for
  // being present, not compared with the facts read above.
  EXPECT_FALSE(m.getMemoryInfo().empty());
  EXPECT_FALSE(m.getDiskInfo().empty());
  // The message after the check is evaluated only when it fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(runner_.calls().empty()) << runner_.commandLines().front();
}

TEST_F(ReportTest, PortLookup) {
  struct Case {
    const char* name;
    Reply reply;
    std::string port;   // on success
    std::string error;  // on failure
  };
  // A row has either a port or an error. The address is found after a warning line, and must end
  // in the port: "3306 tcp" is refused and quoted without its newline. When the command fails, the
  // error gives the exit status and not what was printed.
  const Case cases[] = {
      {"address and port", {0, "0.0.0.0:32768\n"}, "32768", ""},
      {"warnings before the address", {0, "WARNING: The FOO variable is not set.\n0.0.0.0:3307\n"}, "3307", ""},
      {"ipv6 address", {0, "[::]:49153"}, "49153", ""},
      {"no trailing port", {0, "0.0.0.0:3306 tcp\n"}, "", "unexpected port output: 0.0.0.0:3306 tcp"},
      {"empty output", {0, ""}, "", "unexpected port output: "},
      {"docker-compose fails", {1, "ERROR: No such service: mysql\n"}, "", "failed to get MySQL port: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRunner runner;
    runner.on({"docker-compose", "port", "mysql", "3306"}, c.reply);
    ReportManager m(cfg_, logger_, runner);
    m.SetWorkDir(dir_.string());
    // Called with empty braces, the lookup still asks for service mysql and port 3306, the words
    // scripted above.
    auto port = m.getMySQLPortFromDockerCompose({});
    if (c.error.empty()) {
      ASSERT_TRUE(port.has_value()) << port.error().message();
      EXPECT_EQ(*port, c.port);
    } else {
      ASSERT_FALSE(port.has_value());
      EXPECT_EQ(port.error().message(), c.error);
    }
    // One question is enough, also when it fails: the lookup does not retry. It has to run in the
    // work folder, where docker-compose looks for its project file.
    ASSERT_EQ(runner.calls().size(), 1u);
    EXPECT_EQ(runner.calls()[0].workDir, dir_.string());
  }
}

// The database is reached where the project publishes it: an any-address
// publication through loopback, a bound address as it is.
TEST(PublishedAddressTest, LoopbackForEveryAddressOtherwiseTheBoundOne) {
  // An empty host marks a row that must fail; the test branches on it below.
  struct Case {
    const char* name;
    std::string output;
    std::string host, port;  // host "" when it must fail
  } cases[] = {
      {"every ipv4 address", "0.0.0.0:32768\n", "127.0.0.1", "32768"},
      {"every ipv6 address", "[::]:49153", "127.0.0.1", "49153"},
      {"loopback only", "127.0.0.1:3307\n", "127.0.0.1", "3307"},
      {"one address of the host", "10.0.0.5:3306\n", "10.0.0.5", "3306"},
      {"ipv6 loopback", "[::1]:3306\n", "::1", "3306"},
      {"warnings before the address", "WARNING: The FOO variable is not set.\n0.0.0.0:3307\n", "127.0.0.1", "3307"},
      {"no trailing port", "0.0.0.0:3306 tcp\n", "", ""},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto address = ParsePublishedAddress(c.output);
    if (c.host.empty()) {
      ASSERT_FALSE(address.has_value());
      // Searching backwards from position 0 can match only at the very start, so this checks that
      // the message begins with the prefix.
      EXPECT_EQ(address.error().message().rfind("unexpected port output: ", 0), 0u) << address.error().message();
      continue;
    }
    ASSERT_TRUE(address.has_value()) << address.error().message();
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
  }
}

TEST_F(ReportTest, NoMySQLContainerFailsAtOnce) {
  // The port is answered, so the failure can only come from the container lookup that follows.
  runner_.on({"docker-compose", "port"}, {0, "0.0.0.0:3307\n"});
  // A blank line with status 0 is how docker-compose reports no container for a service; it must
  // not be taken for an id.
  runner_.on({"docker-compose", "ps", "-q", "mysql"}, {0, "\n"});
  auto m = make();
  auto conn = m->getMySQLConnection({"mysql", "", "root", "pw", ""});
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message(), "mysql container not running");
  // Without an id there is nothing to wait for, so the health check is not started and the failure
  // comes at once.
  EXPECT_EQ(countCalls("docker inspect"), 0);
  // The same failure seen through the report's own getter: the error is turned into a red dash and
  // not passed on.
  EXPECT_EQ(m->getMySQLVersion({"mysql", "", "root", "pw", ""}), kRedDash);
}

TEST_F(ReportTest, UnhealthyContainerIsCheckedFifteenTimes) {
  runner_.on({"docker-compose", "port"}, {0, "0.0.0.0:3307\n"});
  runner_.on({"docker-compose", "ps", "-q", "mysql"}, {0, "c0ffee\n"});
  // The health stays at starting for the whole test, so no attempt gets as far as connecting and
  // the loop runs to its limit.
  runner_.on({"docker", "inspect"}, {0, "starting\n"});
  auto m = make();
  auto conn = m->getMySQLConnection({"mysql", "", "root", "pw", ""});
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message(), "failed to connect to MySQL after 15 attempts");
  // One health check per attempt. The published port is asked for once, before the loop, so the
  // attempts do not repeat it.
  EXPECT_EQ(countCalls("docker inspect -f {{.State.Health.Status}} c0ffee"), 15);
  EXPECT_EQ(countCalls("docker-compose port"), 1);
}

TEST_F(ReportTest, HealthyButUnreachableServerIsRetriedThenGivesUp) {
  // Port 1 on loopback: nothing listens, the connection is refused at once.
  runner_.on({"docker-compose", "port"}, {0, "0.0.0.0:1\n"});
  // The container is found and healthy, which leaves the refused connection as the only reason for
  // an attempt to fail.
  runner_.on({"docker-compose", "ps", "-q", "mysql"}, {0, "c0ffee\n"});
  runner_.on({"docker", "inspect"}, {0, "healthy\n"});
  auto m = make();
  auto conn = m->getMySQLConnection({"mysql", "", "root", "pw", ""});
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message(), "failed to connect to MySQL after 15 attempts");
  // Health is asked again before each connection attempt, not just until it is first good. The
  // count is taken before the plugin is requested, since that may go through the wait again.
  EXPECT_EQ(countCalls("docker inspect"), 15);
  EXPECT_EQ(m->getMySQLPlugin({"mysql", "", "root", "pw", ""}), kRedDash);
}

TEST_F(ReportTest, WithoutDockerComposeOnPathNothingIsAsked) {
  ::setenv("PATH", "/nonexistent", 1);
  // The folder with the stub is no longer on PATH here, so the check for docker-compose fails
  // before the runner is used. TearDown restores the saved PATH.
  auto m = make();
  auto conn = m->getMySQLConnection({"mysql", "", "root", "pw", ""});
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message(), "docker-compose not found");
  EXPECT_TRUE(runner_.calls().empty());
}

// Without a compose file the report says so, naming what it looked for,
// and asks no program about a project.
TEST_F(ReportTest, ReportWithoutComposeFileSaysNoProjectAfterVersions) {
  // Only git has a scripted answer; the other tools give no version and show a dash. The words
  // before the number are cut off, leaving 2.39.5.
  runner_.on({"git", "--version"}, {0, "git version 2.39.5\n"});
  auto m = make();
  ASSERT_TRUE(m->GenerateReport().has_value());
  // Compares the whole output, so an extra section, a moved row or a changed column fails here.
  // The disk row follows from the sample host: 1 of 10 GiB used is 10%. Missing facts and tools
  // get a plain dash, not the red one.
  EXPECT_EQ(out_.str(), heading("Host Information") +
                            "  Host IP:             10.0.0.5\n"
                            "  Hw UUID:             0a1b2c3d-0000-4000-8000-00000000abcd\n"
                            "  OS Version:          Debian GNU/Linux 12 (bookworm)\n"
                            "  Memory:              -\n"
                            "  CPU:                 Xeon (2 cores)\n"
                            "  Disk:                10G (Used: 1.0G, Available: 9.0G, Use%: 10%)\n" +
                            rule() + heading("Dependency Versions") +
                            "  Docker:              -\n"
                            "  Docker Compose:      -\n"
                            "  Registry:            -\n"
                            "  JQ:                  -\n"
                            "  Git:                 2.39.5\n" +
                            rule() + heading("Project") + "  no compose project in " + dir_.string() +
                            ": looked for compose.yaml, compose.yml, docker-compose.yaml, docker-compose.yml\n" +
                            rule());
  EXPECT_EQ(logger_->messages().front(), "Generating status report...");
  // Each recorded command must end in a version request, which proves that no docker-compose or
  // inspect call about a project slipped in.
  for (const auto& l : runner_.commandLines())  // the tools' versions only
    EXPECT_TRUE(l.ends_with(" version") || l.ends_with(" -v") || l.ends_with(" --version")) << l;
}

TEST_F(ReportTest, DatabaseSectionMasksThePasswordAndShowsRedDashes) {
  writeCompose(
      "services:\n  mysql:\n    environment:\n      MYSQL_ROOT_PASSWORD: \"Sup3r-S3cret\"\n"
      "      MYSQL_DATABASE: app\n");
  runner_.on({"docker-compose", "port", "mysql", "3306"}, {0, "0.0.0.0:3307\n"});
  runner_.on({"docker-compose", "ps"}, {0, ""});  // not running: red dashes at once
  // The catalog is asked where the inventory looks: the one registry address,
  // through the registry client. Its body is shown as sent.
  const std::string catalog = "{\"repositories\":[\"busybox-amd64\"]}";
  // A local server that knows the catalog path alone and answers 404 elsewhere, so the section can
  // appear only if exactly that path is requested. It refers to the catalog string, which
  // therefore has to be declared first.
  testsupport::ScriptedHttp registry([&](const testsupport::ScriptedRequest& r) {
    return r.path == "/v2/_catalog" ? testsupport::JsonReply(200, catalog) : testsupport::JsonReply(404, "{}");
  });
  auto m = make();
  // Replaces the unreachable registry address that make() set.
  m->SetRegistryBase("http://" + registry.hostPort());
  ASSERT_TRUE(m->GenerateReport().has_value());
  const std::string out = out_.str();
  // Searched for as one block, so the order of the rows and the closing rule are checked too. The
  // port row is filled although the container is not running, because the port is looked up on its
  // own.
  EXPECT_NE(out.find(heading("Database Configuration") +
                     "  Host:                mysql (10.0.0.5)\n"
                     "  Port:                3307\n"
                     "  User:                root\n"
                     "  Password:            ********\n"
                     "  Database:            app\n"
                     "  Version:             " +
                     std::string(kRedDash) +
                     "\n"
                     "  Plugin:              " +
                     kRedDash + "\n" + rule()),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(heading("Registry Images") + "{\"repositories\":[\"busybox-amd64\"]}\n" + rule()),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Sup3r-S3cret"), std::string::npos);
  // Arguments are visible in a process list, so the password must be missing there as well as in
  // the output.
  for (const auto& c : runner_.calls()) {
    for (const auto& a : c.args) EXPECT_EQ(a.find("Sup3r-S3cret"), std::string::npos);
  }
  // The report only reads: no statement that could change the server.
  EXPECT_EQ(out.find("GRANT"), std::string::npos);
}

TEST_F(ReportTest, PortLineLeftOutAndRegistryRefusalIgnored) {
  writeCompose("services:\n  mysql:\n    environment:\n      - MYSQL_ROOT_PASSWORD=pw\n");
  // This text has no address, so the port lookup fails, and that failure must cost the report only
  // its row.
  runner_.on({"docker-compose", "port"}, {0, "nothing here"});
  auto m = make();  // nothing listens where the registry should be
  // Empty facts give no address, so the host row shows a dash in the brackets.
  m->SetHostFacts([] { return HostFacts{}; });
  ASSERT_TRUE(m->GenerateReport().has_value());
  const std::string out = out_.str();
  // The user row directly after the host row proves that the port row is gone and not printed
  // empty.
  EXPECT_NE(out.find("  Host:                mysql (-)\n  User:                root\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Port:"), std::string::npos);
  EXPECT_NE(out.find("  Database:            -\n"), std::string::npos) << out;
  // A registry that refuses the connection takes its heading with it, and the report still
  // succeeds.
  EXPECT_EQ(out.find("Registry Images"), std::string::npos);
}

TEST_F(ReportTest, InterruptDuringTheDatabaseWaitReturnsAtOnce) {
  writeCompose("services:\n  mysql:\n    environment:\n      - MYSQL_ROOT_PASSWORD=pw\n");
  runner_.on({"docker-compose", "port"}, {0, "0.0.0.0:3307\n"});
  // The container exists and its health stays at starting, so the report enters the wait and
  // remains there.
  runner_.on({"docker-compose", "ps"}, {0, "c0ffee\n"});
  runner_.on({"docker", "inspect"}, {0, "starting\n"});
  auto m = make();
  m->SetAttemptPause(std::chrono::hours(1));  // without the interrupt the report would never end
  // Lets the interrupter leave its loop if the report returns without having asked for the health
  // once; otherwise join() would hang.
  std::atomic<bool> stop{false};
  // Waits for the first health check before raising the signal, so the interrupt falls into the
  // database wait and not into an earlier section.
  std::thread interrupter([&] {
    while (!stop && countCalls("docker inspect") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    utils::RaiseInterrupt(SIGINT);
  });
  // An interrupt is a normal end for the report, so the status is success.
  const Status st = m->GenerateReport();
  stop = true;
  // The thread uses this test's locals by reference, so it has to end before they go out of scope.
  interrupter.join();
  EXPECT_TRUE(st.has_value());
  // What was written before the wait stays in the output; the version row, which depends on the
  // wait, does not appear.
  EXPECT_NE(out_.str().find("  Database:"), std::string::npos);
  EXPECT_EQ(out_.str().find("  Version:"), std::string::npos);
  m.reset();  // the abandoned body stops at its pause, before the plugin's wait
  // Checked a second time because the abandoned work could still have written the row while the
  // manager was being destroyed.
  EXPECT_EQ(out_.str().find("  Version:"), std::string::npos);
  // A single health check shows that the pause was cut short without starting another attempt.
  EXPECT_EQ(countCalls("docker inspect"), 1);
}

// The project's sections: each database with its engine and version or why
// it does not answer, a project without one said as such, and the volumes.
TEST_F(ReportTest, ProjectSectionsListEveryDatabaseAndVolume) {
  // The file gives no project name, so shop comes from COMPOSE_PROJECT_NAME, set below. It shows
  // up in the -p argument and in the volume name shop_dbdata.
  std::ofstream(dir_ / "compose.yaml") << "services:\n"
                                          "  db:\n"
                                          "    image: mariadb:10.11\n"
                                          "    environment:\n"
                                          "      MARIADB_ROOT_PASSWORD: pw\n"
                                          "    volumes: [\"dbdata:/var/lib/mysql\"]\n"
                                          "  pg:\n"
                                          "    image: postgres:15\n"
                                          "    environment: [\"POSTGRES_PASSWORD=pw\"]\n"
                                          "volumes:\n"
                                          "  dbdata:\n";
  // A broad reply for any call on the project: an empty id. The narrower one scripted next answers
  // for db, which leaves pg without a container.
  runner_.on({"docker-compose", "-p"}, {0, ""});  // pg is not running
  runner_.on({"docker-compose", "-p", "shop", "--project-directory", dir_.string(), "-f",
              (dir_ / "compose.yaml").string(), "ps", "-q", "db"},
             {0, "c-db\n"});
  runner_.on({"docker", "inspect", "-f", "{{.State.Status}}", "c-db"}, {0, "running\n"});
  runner_.on({"docker", "exec"}, {0, "10.11.6-MariaDB-0+deb12u1\n"});
  ::setenv("COMPOSE_PROJECT_NAME", "shop", 1);
  auto m = make();
  ASSERT_TRUE(m->GenerateReport().has_value());
  ::unsetenv("COMPOSE_PROJECT_NAME");
  const std::string out = out_.str();
  // A reachable database shows engine and version; an unreachable one shows a red dash in place of
  // the version, followed by the reason.
  EXPECT_NE(out.find(heading("Databases") +
                     "  db:                  mariadb 10.11.6-MariaDB-0+deb12u1\n"
                     "  pg:                  postgresql " +
                     kRedDash + " not reachable: not running\n" + rule()),
            std::string::npos)
      << out;
  // No reply is scripted for docker volume inspect, so the declared volume is not found and is
  // listed as absent instead of being left out.
  EXPECT_NE(out.find(heading("Volumes") + "  shop_dbdata:         absent (not made yet)\n" + rule()),
            std::string::npos)
      << out;
  // The project status read for the report is kept for the caller afterwards. The unreachable pg
  // does not count among its failures.
  ASSERT_TRUE(m->LastProject().has_value());
  EXPECT_TRUE(m->LastProject()->Failures().empty());

  // A project with no database service says so.
  std::ofstream(dir_ / "compose.yaml", std::ios::trunc) << "services:\n  web:\n    image: nginx:1.26-alpine\n";
  // Empties the stream, so the checks below see only the second report.
  out_.str("");
  ASSERT_TRUE(m->GenerateReport().has_value());
  EXPECT_NE(out_.str().find(heading("Databases") + "  No database service found"), std::string::npos) << out_.str();
  // This file declares no volumes, so the section is dropped with its heading.
  EXPECT_EQ(out_.str().find("Volumes"), std::string::npos) << out_.str();
}

// The headings and the red dashes are coloured on a colour terminal only; a
// file, a pipe, NO_COLOR, TERM=dumb, --no-color and plain text get the same
// report without a single escape code.
TEST_F(ReportTest, ColourOnlyWhereTheOutputAllowsIt) {
  writeCompose("services:\n  mysql:\n    environment:\n      MYSQL_ROOT_PASSWORD: \"pw\"\n      MYSQL_DATABASE: app\n");
  runner_.on({"docker-compose", "port", "mysql", "3306"}, {0, "0.0.0.0:3307\n"});
  runner_.on({"docker-compose", "ps"}, {0, ""});  // not running: red dashes at once
  struct Case {
    const char* name;
    // Facts describe the surroundings and the choice is what the operator asked for; colour needs
    // both to allow it. In the redirected row only standard error is a terminal, and that must not
    // colour standard output.
    output::Facts facts;
    output::Choice choice;
    bool colour;
  } cases[] = {
      {"terminal", {.outTerminal = true}, {}, true},
      {"redirected to a file", {.errTerminal = true}, {}, false},
      {"NO_COLOR", {.outTerminal = true, .noColorSet = true}, {}, false},
      {"TERM=dumb", {.outTerminal = true, .dumbTerminal = true}, {}, false},
      {"--no-color", {.outTerminal = true}, {.noColor = true}, false},
      {"plain", {.outTerminal = true}, {.mode = output::Mode::Plain}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream text;
    output::StreamSink sink(text);
    output::Output out(sink, sink, c.facts, c.choice);
    auto m = make();
    // Replaces the fixture's output, which claims two terminals and would colour each case.
    m->SetOutput(out);
    ASSERT_TRUE(m->GenerateReport().has_value());
    const std::string shown = text.str();
    EXPECT_NE(shown.find("Database Configuration"), std::string::npos) << shown;
    // Compares two booleans, so the coloured heading must be present when colour is allowed and
    // missing when it is not. One line thus covers both kinds of row.
    EXPECT_EQ(shown.find(heading("Database Configuration")) != std::string::npos, c.colour) << shown;
    EXPECT_EQ(shown.find(std::string("  Version:             ") + kRedDash) != std::string::npos, c.colour) << shown;
    if (!c.colour) {
      // A search for the bare escape character catches any terminal code, not just the red and
      // cyan ones. The two checks after it make sure the text itself is still there, since an
      // empty report would pass this one.
      EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
      EXPECT_NE(shown.find("\nDatabase Configuration\n"), std::string::npos) << shown;
      EXPECT_NE(shown.find("  Version:             -\n"), std::string::npos) << shown;
    }
  }
}

}  // namespace
}  // namespace kv::core

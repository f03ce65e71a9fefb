// The status report against scripted outside programs: host facts and their
// fallbacks, the port lookup, the database wait, the whole report's layout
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
#include "tests/support/scripted_runner.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedRunner;
using Reply = ScriptedRunner::Reply;

const char* kRedDash = "\x1b[31m-\x1b[0m";

std::string rule() {
  std::string r;
  for (int i = 0; i < 80; ++i) r += "─";
  return r + "\n";
}

std::string heading(const std::string& title) { return "\n\x1b[36m" + title + "\x1b[0m\n" + rule(); }

// A private working folder, and docker-compose reachable on PATH there.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kv-report-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "bin");
    std::ofstream(dir_ / "bin" / "docker-compose") << "#!/bin/sh\nexit 0\n";
    fs::permissions(dir_ / "bin" / "docker-compose", fs::perms::owner_all);
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }

  std::unique_ptr<ReportManager> make() {
    auto m = std::make_unique<ReportManager>(cfg_, logger_, runner_);
    m->SetOutput(output_);
    m->SetWorkDir(dir_.string());
    m->SetHostIdentifier([] { return std::string("0a1b2c3d-0000-4000-8000-00000000abcd"); });
    m->SetRegistryBase("http://127.0.0.1:1");  // nothing listens there
    m->SetAttemptPause(std::chrono::milliseconds(0));
    return m;
  }

  void writeCompose(const std::string& text) { std::ofstream(dir_ / "docker-compose.yml") << text; }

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
  std::ostringstream out_;
  // A colour terminal, as an operator reads the report.
  output::StreamSink sink_{out_};
  output::Output output_{sink_, sink_, {.outTerminal = true, .errTerminal = true}};
};

TEST_F(ReportTest, HostFactsParseTheirCommands) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
    Reply reply;
    std::function<std::string(ReportManager&)> fact;
    std::string want;
  };
  auto ip = [](ReportManager& m) { return m.getHostIP(); };
  auto os = [](ReportManager& m) { return m.getOSVersion(); };
  auto mem = [](ReportManager& m) { return m.getMemoryInfo(); };
  auto disk = [](ReportManager& m) { return m.getDiskInfo(); };
  const Case cases[] = {
      {"first address", {"hostname", "-I"}, {0, "10.1.2.3 172.17.0.1 \n"}, ip, "10.1.2.3"},
      {"no address", {"hostname", "-I"}, {0, "\n"}, ip, ""},
      {"hostname fails", {"hostname", "-I"}, {1, "10.1.2.3\n"}, ip, ""},
      {"quoted pretty name",
       {"cat", "/etc/os-release"},
       {0, "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n"},
       os,
       "Debian GNU/Linux 12 (bookworm)"},
      {"unquoted pretty name", {"cat", "/etc/os-release"}, {0, "PRETTY_NAME=Alpine\n"}, os, "Alpine"},
      {"indented line does not count", {"cat", "/etc/os-release"}, {0, " PRETTY_NAME=\"x\"\nID=y\n"}, os, ""},
      {"os-release unreadable", {"cat", "/etc/os-release"}, {1, "PRETTY_NAME=\"x\"\n"}, os, ""},
      {"free",
       {"free", "-g"},
       {0,
        "               total        used        free      shared  buff/cache   available\n"
        "Mem:              23           3          12           0           8          19\n"
        "Swap:              0           0           0\n"},
       mem,
       "23 GB (Available: 19 GB)"},
      {"free with a short line", {"free", "-g"}, {0, "total\nMem: 23 3 12\n"}, mem, ""},
      {"free missing", {"free", "-g"}, {0, "", {}, true}, mem, ""},
      {"df",
       {"df", "-h", "/"},
       {0, "Filesystem      Size  Used Avail Use% Mounted on\n/dev/sda1        98G   41G   53G  44% /\n"},
       disk,
       "98G (Used: 41G, Available: 53G, Use%: 44%)"},
      {"df one line only", {"df", "-h", "/"}, {0, "Filesystem Size Used Avail Use% Mounted on\n"}, disk, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRunner runner;
    runner.on(c.command, c.reply);
    ReportManager m(cfg_, logger_, runner);
    EXPECT_EQ(c.fact(m), c.want);
  }
}

TEST_F(ReportTest, CPUInfoFallsBackStepByStep) {
  const std::string lscpu =
      "Architecture:            x86_64\n"
      "CPU(s):                  8\n"
      "On-line CPU(s) list:     0-7\n"
      "Model name:              Intel(R) Xeon(R) CPU @ 2.20GHz\n";
  const std::string cpuinfo =
      "processor\t: 0\nmodel name\t: AMD EPYC 7B13\nflags\t\t: fpu\n\n"
      "processor\t: 1\nmodel name\t: AMD EPYC 7B13\nflags\t\t: fpu\n";
  const Reply missing{0, "", {}, true};
  struct Case {
    const char* name;
    std::vector<std::pair<std::vector<std::string>, Reply>> rules;
    std::string want;
  };
  const Case cases[] = {
      {"lscpu model, nproc cores",
       {{{"lscpu"}, {0, lscpu}}, {{"nproc"}, {0, "2\n"}}},
       "Intel(R) Xeon(R) CPU @ 2.20GHz (2 cores)"},
      {"no lscpu: model from /proc/cpuinfo",
       {{{"lscpu"}, missing}, {{"cat", "/proc/cpuinfo"}, {0, cpuinfo}}, {{"nproc"}, {0, "4\n"}}},
       "AMD EPYC 7B13 (4 cores)"},
      {"no lscpu, no model line: cores only",
       {{{"lscpu"}, missing}, {{"cat", "/proc/cpuinfo"}, {0, "processor\t: 0\n"}}, {{"nproc"}, {0, "4\n"}}},
       "CPU (4 cores)"},
      {"model line without a colon gives no model",
       {{{"lscpu"}, {0, "Model name Foo\n"}}, {{"cat", "/proc/cpuinfo"}, {1, ""}}, {{"nproc"}, {0, "3\n"}}},
       "CPU (3 cores)"},
      {"failed lscpu still gives its CPU(s) line",
       {{{"lscpu"}, {1, "CPU(s):   6\n"}}, {{"cat", "/proc/cpuinfo"}, {1, ""}}, {{"nproc"}, missing}},
       "CPU (6 cores)"},
      {"cores counted from /proc/cpuinfo",
       {{{"lscpu"}, missing}, {{"cat", "/proc/cpuinfo"}, {0, cpuinfo}}, {{"nproc"}, missing}},
       "AMD EPYC 7B13 (2 cores)"},
      {"nothing but uname",
       {{{"lscpu"}, missing},
        {{"cat", "/proc/cpuinfo"}, missing},
        {{"nproc"}, missing},
        {{"uname", "-m"}, {0, "aarch64\n"}}},
       "CPU (aarch64 architecture)"},
      {"nothing at all",
       {{{"lscpu"}, missing}, {{"cat", "/proc/cpuinfo"}, missing}, {{"nproc"}, missing}, {{"uname", "-m"}, missing}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRunner runner;
    for (const auto& [prefix, reply] : c.rules) runner.on(prefix, reply);
    ReportManager m(cfg_, logger_, runner);
    EXPECT_EQ(m.getCPUInfo(), c.want);
  }
}

TEST_F(ReportTest, PortLookup) {
  struct Case {
    const char* name;
    Reply reply;
    std::string port;   // on success
    std::string error;  // on failure
  };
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
    auto port = m.getMySQLPortFromDockerCompose({});
    if (c.error.empty()) {
      ASSERT_TRUE(port.has_value()) << port.error().message();
      EXPECT_EQ(*port, c.port);
    } else {
      ASSERT_FALSE(port.has_value());
      EXPECT_EQ(port.error().message(), c.error);
    }
    ASSERT_EQ(runner.calls().size(), 1u);
    EXPECT_EQ(runner.calls()[0].workDir, dir_.string());
  }
}

// The database is reached where the project publishes it: an any-address
// publication through loopback, a bound address as it is.
TEST(PublishedAddressTest, LoopbackForEveryAddressOtherwiseTheBoundOne) {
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
      EXPECT_EQ(address.error().message().rfind("unexpected port output: ", 0), 0u) << address.error().message();
      continue;
    }
    ASSERT_TRUE(address.has_value()) << address.error().message();
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
  }
}

TEST_F(ReportTest, NoMySQLContainerFailsAtOnce) {
  runner_.on({"docker-compose", "port"}, {0, "0.0.0.0:3307\n"});
  runner_.on({"docker-compose", "ps", "-q", "mysql"}, {0, "\n"});
  auto m = make();
  auto conn = m->getMySQLConnection({"mysql", "", "root", "pw", ""});
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message(), "mysql container not running");
  EXPECT_EQ(countCalls("docker inspect"), 0);
  EXPECT_EQ(m->getMySQLVersion({"mysql", "", "root", "pw", ""}), kRedDash);
}

TEST_F(ReportTest, UnhealthyContainerIsCheckedFifteenTimes) {
  runner_.on({"docker-compose", "port"}, {0, "0.0.0.0:3307\n"});
  runner_.on({"docker-compose", "ps", "-q", "mysql"}, {0, "c0ffee\n"});
  runner_.on({"docker", "inspect"}, {0, "starting\n"});
  auto m = make();
  auto conn = m->getMySQLConnection({"mysql", "", "root", "pw", ""});
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message(), "failed to connect to MySQL after 15 attempts");
  EXPECT_EQ(countCalls("docker inspect -f {{.State.Health.Status}} c0ffee"), 15);
  EXPECT_EQ(countCalls("docker-compose port"), 1);
}

TEST_F(ReportTest, HealthyButUnreachableServerIsRetriedThenGivesUp) {
  // Port 1 on loopback: nothing listens, the connection is refused at once.
  runner_.on({"hostname", "-I"}, {0, "127.0.0.1\n"});
  runner_.on({"docker-compose", "port"}, {0, "0.0.0.0:1\n"});
  runner_.on({"docker-compose", "ps", "-q", "mysql"}, {0, "c0ffee\n"});
  runner_.on({"docker", "inspect"}, {0, "healthy\n"});
  auto m = make();
  auto conn = m->getMySQLConnection({"mysql", "", "root", "pw", ""});
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message(), "failed to connect to MySQL after 15 attempts");
  EXPECT_EQ(countCalls("docker inspect"), 15);
  EXPECT_EQ(m->getMySQLPlugin({"mysql", "", "root", "pw", ""}), kRedDash);
}

TEST_F(ReportTest, WithoutDockerComposeOnPathNothingIsAsked) {
  ::setenv("PATH", "/nonexistent", 1);
  auto m = make();
  auto conn = m->getMySQLConnection({"mysql", "", "root", "pw", ""});
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message(), "docker-compose not found");
  EXPECT_TRUE(runner_.calls().empty());
}

TEST_F(ReportTest, ReportWithoutComposeFileEndsAfterVersions) {
  runner_.on({"hostname", "-I"}, {0, "10.0.0.5 172.17.0.1\n"});
  runner_.on({"cat", "/etc/os-release"}, {0, "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"});
  runner_.on({"free", "-g"}, {1, ""});
  runner_.on({"lscpu"}, {0, "Model name: Xeon\n"});
  runner_.on({"nproc"}, {0, "2\n"});
  runner_.on({"df"}, {0, "Filesystem Size Used Avail Use% Mounted\n/dev/x 10G 1G 9G 10% /\n"});
  runner_.on({"sh", "-c", "git --version | awk '{print $NF}'"}, {0, "2.39.5\n"});
  runner_.on({"curl"}, {7, ""});
  auto m = make();
  ASSERT_TRUE(m->GenerateReport().has_value());
  EXPECT_EQ(out_.str(), heading("Host Information") +
                            "  Host IP:             10.0.0.5\n"
                            "  Hw UUID:             0a1b2c3d-0000-4000-8000-00000000abcd\n"
                            "  OS Version:          Debian GNU/Linux 12 (bookworm)\n"
                            "  Memory:              -\n"
                            "  CPU:                 Xeon (2 cores)\n"
                            "  Disk:                10G (Used: 1G, Available: 9G, Use%: 10%)\n" +
                            rule() + heading("Dependency Versions") +
                            "  Docker:              -\n"
                            "  Docker Compose:      -\n"
                            "  Registry:            -\n"
                            "  JQ:                  -\n"
                            "  Git:                 2.39.5\n" +
                            rule());
  EXPECT_EQ(logger_->messages().front(), "Generating status report...");
}

TEST_F(ReportTest, DatabaseSectionMasksThePasswordAndShowsRedDashes) {
  writeCompose(
      "services:\n  mysql:\n    environment:\n      MYSQL_ROOT_PASSWORD: \"Sup3r-S3cret\"\n"
      "      MYSQL_DATABASE: app\n");
  runner_.on({"hostname", "-I"}, {0, "10.0.0.5\n"});
  runner_.on({"docker-compose", "port", "mysql", "3306"}, {0, "0.0.0.0:3307\n"});
  runner_.on({"docker-compose", "ps"}, {0, ""});  // not running: red dashes at once
  // The catalog is asked where the inventory looks: the one registry address.
  runner_.on({"curl", "-s", "http://127.0.0.1:1/v2/_catalog"}, {0, "{\"repositories\":[\"busybox-amd64\"]}"});
  auto m = make();
  ASSERT_TRUE(m->GenerateReport().has_value());
  const std::string out = out_.str();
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
  for (const auto& c : runner_.calls()) {
    for (const auto& a : c.args) EXPECT_EQ(a.find("Sup3r-S3cret"), std::string::npos);
  }
  // The report only reads: no statement that could change the server.
  EXPECT_EQ(out.find("GRANT"), std::string::npos);
}

TEST_F(ReportTest, PortLineLeftOutAndRegistryRefusalIgnored) {
  writeCompose("services:\n  mysql:\n    environment:\n      - MYSQL_ROOT_PASSWORD=pw\n");
  runner_.on({"docker-compose", "port"}, {0, "nothing here"});
  runner_.on({"curl"}, {0, "curl: (7) Failed to connect to 127.0.0.1 port 5000: Connection refused"});
  auto m = make();
  ASSERT_TRUE(m->GenerateReport().has_value());
  const std::string out = out_.str();
  EXPECT_NE(out.find("  Host:                mysql (-)\n  User:                root\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Port:"), std::string::npos);
  EXPECT_NE(out.find("  Database:            -\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Registry Images"), std::string::npos);
}

TEST_F(ReportTest, InterruptDuringTheDatabaseWaitReturnsAtOnce) {
  writeCompose("services:\n  mysql:\n    environment:\n      - MYSQL_ROOT_PASSWORD=pw\n");
  runner_.on({"docker-compose", "port"}, {0, "0.0.0.0:3307\n"});
  runner_.on({"docker-compose", "ps"}, {0, "c0ffee\n"});
  runner_.on({"docker", "inspect"}, {0, "starting\n"});
  auto m = make();
  m->SetAttemptPause(std::chrono::hours(1));  // without the interrupt the report would never end
  std::atomic<bool> stop{false};
  std::thread interrupter([&] {
    while (!stop && countCalls("docker inspect") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    utils::RaiseInterrupt(SIGINT);
  });
  const Status st = m->GenerateReport();
  stop = true;
  interrupter.join();
  EXPECT_TRUE(st.has_value());
  EXPECT_NE(out_.str().find("  Database:"), std::string::npos);
  EXPECT_EQ(out_.str().find("  Version:"), std::string::npos);
  m.reset();  // the abandoned body stops at its pause, before the plugin's wait
  EXPECT_EQ(out_.str().find("  Version:"), std::string::npos);
  EXPECT_EQ(countCalls("docker inspect"), 1);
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
    m->SetOutput(out);
    ASSERT_TRUE(m->GenerateReport().has_value());
    const std::string shown = text.str();
    EXPECT_NE(shown.find("Database Configuration"), std::string::npos) << shown;
    EXPECT_EQ(shown.find(heading("Database Configuration")) != std::string::npos, c.colour) << shown;
    EXPECT_EQ(shown.find(std::string("  Version:             ") + kRedDash) != std::string::npos, c.colour) << shown;
    if (!c.colour) {
      EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
      EXPECT_NE(shown.find("\nDatabase Configuration\n"), std::string::npos) << shown;
      EXPECT_NE(shown.find("  Version:             -\n"), std::string::npos) << shown;
    }
  }
}

}  // namespace
}  // namespace kv::core

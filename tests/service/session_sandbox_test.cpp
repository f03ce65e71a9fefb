// The tool end to end, as an operator runs it on a fresh server: the real
// engine, registry, docker-compose and jq from the offline bundle, a
// MariaDB-based mysql service, and recording stand-ins for the package
// managers. Runs inside the test sandbox; the tests share one host and run
// in the order written.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include "internal/pkg/output/output.hpp"
#include "internal/pkg/utils/host_lock.hpp"
#include "internal/pkg/utils/process.hpp"
#include "tests/support/sandbox_guard.hpp"
#include "tests/support/servers.hpp"
#include "tests/pkg/downloader/servers.hpp"
#include "tests/service/kernel_only.hpp"
#include "tests/support/session.hpp"

namespace fs = std::filesystem;
namespace ts = kv::testsupport;
using kv::utils::Output;

using namespace kv::testsupport::session;

namespace {

std::string expectedExit(const Outcome& o) {
  return o.output.substr(o.output.size() > 3000 ? o.output.size() - 3000 : 0);
}

// Installs into /usr/local/bin, /etc and /data: never anywhere but inside the
// sandbox, and a run outside it fails rather than passing unseen.
class Session : public ::testing::Test {
 protected:
  void SetUp() override { KV_REQUIRE_SANDBOX(); }
  void TearDown() override { KV_REQUIRE_SANDBOX(); }
};

}  // namespace

TEST_F(Session, UninstallOnACleanHostCompletesEveryStep) {
  WorkDir work("kv-e2e-clean");
  Outcome o = work.korvanta({"uninstall"});
  EXPECT_EQ(o.status, 0) << expectedExit(o);
  std::string screen = lastScreen(o.output);
  EXPECT_EQ(count(screen, "Completed"), 7) << screen;
  EXPECT_NE(screen.find("7 steps, \x1b[32m7 completed\x1b[0m, \x1b[31m0 failed"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Nothing to remove"), std::string::npos) << screen;
  // The host's git is not the tool's: no package manager was asked to
  // remove it (every stand-in records what it is asked).
  for (const char* pm : {"yum", "apt", "dnf", "apt-get", "pacman"})
    EXPECT_EQ(slurp(std::string("/run/kv-recorder/") + pm + ".log").find("git"), std::string::npos) << pm;
}

// Which standard stream a run sends to a file instead of the terminal.
enum class Redirect { None, Stdout, Stderr };

// What a run on a pseudo-terminal showed: the terminal's text, the
// redirected stream's file, and the exit status.
struct Shown {
  int status = -1;
  std::string terminal;
  std::string file;
};

// The command's output as a terminal shows it: run on a pseudo-terminal with
// the given environment added, one stream sent to a file where asked, read
// until the program closes the terminal.
Shown showOnTerminal(const WorkDir& work, const std::vector<std::string>& args, const std::vector<std::string>& env,
                     Redirect redirect = Redirect::None) {
  const std::string program = (work.path() / "korvanta").string();
  const std::string file = (work.path() / "redirected.txt").string();
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (::chdir(work.path().c_str()) != 0) ::_exit(126);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    if (redirect != Redirect::None) {
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::dup2(fd, redirect == Redirect::Stdout ? STDOUT_FILENO : STDERR_FILENO) < 0) ::_exit(125);
    }
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  EXPECT_GT(pid, 0);
  Shown shown;
  char buf[4096];
  for (ssize_t n; (n = ::read(terminal, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
    if (n > 0) shown.terminal.append(buf, static_cast<std::size_t>(n));
  ::close(terminal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  shown.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (redirect != Redirect::None) shown.file = slurp(file);
  return shown;
}

std::string onTerminal(const WorkDir& work, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  Shown shown = showOnTerminal(work, args, env);
  EXPECT_EQ(shown.status, 0) << shown.terminal;
  return shown.terminal;
}

// Each way of showing progress, on a terminal and through a pipe: escape
// codes only where a screen is drawn, colour only where it is allowed, and
// the lines each mode promises. An uninstall on a clean host runs every
// step in a moment.
TEST_F(Session, EachProgressModeOnATerminalAndThroughAPipe) {
  WorkDir work("kv-e2e-modes");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool terminal;
    bool screen, colour;
    const char* line;  // a line the output must hold
  } cases[] = {
      {"terminal", {"uninstall", "--yes"}, {}, true, true, true, "Uninstallation Summary"},
      {"terminal, NO_COLOR", {"uninstall", "--yes"}, {"NO_COLOR=1"}, true, true, false, "Uninstallation Summary"},
      {"terminal, TERM=dumb",
       {"uninstall", "--yes"},
       {"TERM=dumb"},
       true,
       false,
       false,
       "[7/7] Cleaning Up: Completed"},
      {"terminal, plain",
       {"--progress", "plain", "uninstall", "--yes"},
       {},
       true,
       false,
       false,
       "[1/7] Stopping Application: In Progress"},
      {"terminal, quiet", {"-q", "uninstall", "--yes"}, {}, true, false, false, "Uninstallation Summary"},
      {"pipe", {"uninstall"}, {}, false, false, false, "[7/7] Cleaning Up: Completed"},
      {"pipe, quiet", {"--progress", "quiet", "uninstall"}, {}, false, false, false, "Uninstallation Summary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    if (c.terminal) {
      out = onTerminal(work, c.args, c.env);
    } else {
      Outcome o = run((work.path() / "korvanta").string(), c.args, work.path());
      EXPECT_EQ(o.status, 0) << o.output;
      out = o.output;
    }
    EXPECT_EQ(out.find("\x1b[H\x1b[J") != std::string::npos, c.screen) << out;
    EXPECT_EQ(out.find("\x1b[3") != std::string::npos, c.colour) << out;
    if (!c.screen) EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    if (std::string(c.name).find("quiet") != std::string::npos)
      EXPECT_EQ(out.find("In Progress"), std::string::npos) << out;
  }
  // The log keeps every step, never an escape code.
  const std::string log = slurp(work.path() / "logs" / "korvanta.log");
  EXPECT_NE(log.find("[7/7] Cleaning Up: Completed"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

// Any colour (SGR) sequence.
bool hasColour(const std::string& text) { return std::regex_search(text, std::regex("\x1b\\[[0-9;]*m")); }

// Colour exactly where it is allowed, for each command that writes for a
// person, on a terminal and with one stream redirected to a file: the
// report's headings, the log's console lines (-v) and the error line of a
// failing `app ps`, and the download view of an online install whose mirror
// serves an archive that fails its digest (the install stops at its first
// step). A redirected stream never holds an escape code, and the fatal line
// is for the log file alone.
TEST_F(Session, ColourOfEveryCommandOnATerminalAndRedirected) {
  WorkDir work("kv-e2e-colour");
  kv::downloader::testing::Nginx mirror(0);
  ASSERT_TRUE(mirror.running()) << mirror.startError();
  fs::create_directories(mirror.root() + "/files/x86_64");
  kv::downloader::testing::writeFile(mirror.root() + "/files/x86_64/docker-28.0.0.tgz",
                                     kv::downloader::testing::patternBytes(3 << 20, 7));
  fs::create_directories(work.path() / "configs");
  std::ofstream(work.path() / "configs/config.yaml")
      << "registry:\n  download_url: " << mirror.url("/files")
      << "\ndownload:\n  checksums:\n    x86_64/docker-28.0.0.tgz: 0123456789abcdef0123456789abcdef\n";

  // What each command writes in colour on each stream, as its text reads
  // without colour; the view's header only where the screen is drawn.
  struct Command {
    std::vector<std::string> args;
    const char* out;  // on standard output, in colour: the marker
    const char* err;  // on standard error; nullptr: nothing is written there
    bool screenOnly;  // the output's marker is drawn on the full screen only
  } commands[] = {
      {{"report"}, "\x1b[36mHost Information\x1b[0m", nullptr, false},
      {{"-v", "app", "ps"}, "\x1b[0;0;32mINFO\x1b[0m", "\x1b[31mError:\x1b[0m", false},
      {{"install"}, "\x1b[36mDownload Information\x1b[0m", "\x1b[31mError:\x1b[0m", true},
  };
  struct Condition {
    const char* name;
    std::vector<std::string> flags;
    std::vector<std::string> env;
    Redirect redirect;
    bool screen, outColour, errColour;
  } conditions[] = {
      {"terminal", {}, {}, Redirect::None, true, true, true},
      {"NO_COLOR", {}, {"NO_COLOR=1"}, Redirect::None, true, false, false},
      {"TERM=dumb", {}, {"TERM=dumb"}, Redirect::None, false, false, false},
      {"--no-color", {"--no-color"}, {}, Redirect::None, true, false, false},
      {"plain", {"--progress", "plain"}, {}, Redirect::None, false, false, true},
      {"quiet", {"-q"}, {}, Redirect::None, false, false, true},
      {"standard output to a file", {}, {}, Redirect::Stdout, false, false, true},
      {"standard error to a file", {}, {}, Redirect::Stderr, true, true, false},
  };
  for (const Command& cmd : commands) {
    for (const Condition& c : conditions) {
      std::vector<std::string> args = c.flags;
      args.insert(args.end(), cmd.args.begin(), cmd.args.end());
      SCOPED_TRACE(cmd.args.back() + ", " + c.name);
      const Shown shown = showOnTerminal(work, args, c.env, c.redirect);
      const bool outOnTerminal = c.redirect != Redirect::Stdout, errOnTerminal = c.redirect != Redirect::Stderr;
      const std::string& outText = outOnTerminal ? shown.terminal : shown.file;
      const std::string& errText = errOnTerminal ? shown.terminal : shown.file;
      const bool outShown = !cmd.screenOnly || c.screen;
      EXPECT_EQ(outText.find(kv::output::StripEscapes(cmd.out)) != std::string::npos, outShown) << outText;
      EXPECT_EQ(shown.terminal.find(cmd.out) != std::string::npos, outShown && outOnTerminal && c.outColour)
          << shown.terminal;
      if (cmd.err) {
        EXPECT_EQ(shown.status, 1) << shown.terminal;
        EXPECT_NE(kv::output::StripEscapes(errText).find("Error: "), std::string::npos) << errText;
        EXPECT_EQ(shown.terminal.find(cmd.err) != std::string::npos, errOnTerminal && c.errColour) << shown.terminal;
      }
      // Nothing coloured beyond what is allowed, and nothing at all in a file.
      if (!(outOnTerminal && c.outColour) && !(errOnTerminal && c.errColour && cmd.err))
        EXPECT_FALSE(hasColour(shown.terminal)) << shown.terminal;
      EXPECT_EQ(shown.file.find('\x1b'), std::string::npos) << shown.file;
      EXPECT_EQ(shown.terminal.find("FATAL"), std::string::npos) << shown.terminal;
      EXPECT_EQ(shown.file.find("FATAL"), std::string::npos) << shown.file;
    }
  }

  // Under --json standard output holds the document alone, whatever goes to
  // the terminal on standard error.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"report", "--json"}, std::vector<std::string>{"install", "--json"},
        std::vector<std::string>{"-v", "install", "--json"}}) {
    SCOPED_TRACE(args.back());
    const Shown shown = showOnTerminal(work, args, {}, Redirect::Stdout);
    EXPECT_TRUE(nlohmann::json::accept(shown.file)) << shown.file;
    EXPECT_EQ(shown.file.find('\x1b'), std::string::npos) << shown.file;
  }
  // The download failed the digest each time: nothing was installed.
  for (const char* f : kInstalledFiles) EXPECT_FALSE(fs::exists(f)) << f;
}

TEST_F(Session, ACommandThatChangesTheHostNeverRunsBesideAnother) {
  WorkDir work("kv-e2e-locked", {"docker-28.0.0.tgz"});
  std::optional<kv::utils::HostLock> other;
  {
    auto held = kv::utils::HostLock::Acquire(kv::utils::kHostLockPath, "install --offline");
    ASSERT_TRUE(held) << held.error().message();
    other.emplace(std::move(*held));
  }
  for (const auto& args : {std::vector<std::string>{"install", "--offline"}, std::vector<std::string>{"uninstall"}}) {
    Outcome o = work.korvanta(args);
    EXPECT_EQ(o.status, 1) << args[0];
    EXPECT_NE(o.output.find("another korvanta command is changing this host: \"install --offline\" (pid " +
                            std::to_string(::getpid()) + ")"),
              std::string::npos)
        << expectedExit(o);
    EXPECT_EQ(o.output.find("Installing Docker"), std::string::npos) << "a step ran";
  }
  // Reading the host needs no lock.
  Outcome ps = work.korvanta({"app", "ps"});
  EXPECT_EQ(ps.output.find("another korvanta command"), std::string::npos) << ps.output;

  // A scheduled backup has no one watching: refused, it says so in the audit
  // log, and the report's last run is that refusal.
  const std::string log = slurp("/var/log/korvanta/audit.jsonl");
  Outcome backup = work.korvanta({"backup", "create", "--scheduled"});
  EXPECT_EQ(backup.status, 1) << expectedExit(backup);
  const std::string added = slurp("/var/log/korvanta/audit.jsonl").substr(log.size());
  EXPECT_EQ(count(added, "\n"), 2) << added;
  EXPECT_NE(added.find("backup create --scheduled"), std::string::npos) << added;
  EXPECT_NE(added.find("\"result\":\"refused\""), std::string::npos) << added;
  EXPECT_NE(added.find("another korvanta command is changing this host"), std::string::npos) << added;
  const nlohmann::json lastRun = jsonOf(work, {"report", "--json"}, 1, "status.schema.json")["backups"]["last_run"];
  EXPECT_EQ(lastRun.value("result", ""), "refused") << lastRun;
  EXPECT_NE(lastRun.value("command", "").find("backup create --scheduled"), std::string::npos) << lastRun;
  auto verified = work.korvanta({"audit", "verify"});
  EXPECT_EQ(verified.status, 0) << verified.output;
}

// Part of the bundle missing: the install says so before its first step and
// leaves the host as it was, instead of installing the engine and failing
// later.
TEST_F(Session, AnIncompleteBundleStopsTheInstallBeforeAnyChange) {
  WorkDir work("kv-e2e-no-engine", {"docker-28.0.0.tgz", "jq"});
  Outcome o = work.korvanta({"install", "--offline"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.output.find("  - x86_64/docker-28.0.0.tgz is missing from the bundle\n  - x86_64/jq is missing from the "
                          "bundle\n"),
            std::string::npos)
      << expectedExit(o);
  EXPECT_EQ(o.output.find("Installing Docker"), std::string::npos) << "a step ran";
  // The one error line, all that a fleet run shows, names the problems too.
  EXPECT_NE(
      o.output.find("Error: Failed to install: 2 problem(s) found before installing (nothing was changed): "
                    "x86_64/docker-28.0.0.tgz is missing from the bundle; x86_64/jq is missing from the bundle\n"),
      std::string::npos)
      << expectedExit(o);

  // For automation the same refusal is a document: no step ran, nothing
  // changed, and the error says why.
  nlohmann::json doc = jsonOf(work, {"install", "--offline", "--json"}, 1, "install.schema.json");
  for (const auto& step : doc.value("steps", nlohmann::json::array())) EXPECT_EQ(step["status"], "not run") << step;
  EXPECT_EQ(doc.value("changed", true), false);
  EXPECT_EQ(doc.value("ok", true), false);
  EXPECT_NE(doc.value("error", "").find("problem(s) found before installing"), std::string::npos) << doc.dump(2);

  for (const char* f : kInstalledFiles) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_FALSE(fs::exists("/data/docker-registry"));
}

// Anyone but root is told to run the tool as root, whether it gets as far
// as the checks before the install or is stopped by root's configuration;
// nothing is installed either way, and help needs no rights at all.
TEST_F(Session, AUserOtherThanRootIsToldToRunAsRoot) {
  WorkDir work("kv-e2e-not-root");
  fs::permissions(work.path(), fs::perms::all);  // the user may write its configuration here
  auto asNobody = [&](std::vector<std::string> args) {
    args.insert(args.begin(),
                {"--reuid=65534", "--regid=65534", "--clear-groups", (work.path() / "korvanta").string()});
    return run("setpriv", args, work.path());
  };
  EXPECT_EQ(asNobody({"install", "--help"}).status, 0);
  Outcome first = asNobody({"install", "--offline"});
  EXPECT_EQ(first.status, 1);
  EXPECT_NE(first.output.find(": run korvanta as root (for example with sudo)\n"), std::string::npos) << first.output;

  // A configuration root wrote, as every run of root leaves it: owner-only.
  fs::remove_all(work.path() / "configs");
  ASSERT_EQ(work.korvanta({}).status, 0);
  Outcome denied = asNobody({"install", "--offline"});
  EXPECT_EQ(denied.status, 1);
  EXPECT_NE(denied.output.find("Permission denied: run korvanta as root (for example with sudo)\n"), std::string::npos)
      << denied.output;
  EXPECT_EQ(asNobody({"install", "--help"}).status, 0);
  for (const char* f : kInstalledFiles) EXPECT_FALSE(fs::exists(f)) << f;
}

TEST_F(Session, InstallRunTheApplicationInterruptAndUninstall) {
  WorkDir work("kv-e2e-session");

  // The plan first: every step told, nothing changed.
  Outcome plan = work.korvanta({"install", "--offline", "--dry-run"});
  EXPECT_EQ(plan.status, 0) << plan.output;
  EXPECT_NE(plan.output.find("1. Installing Docker\n"), std::string::npos) << plan.output;
  EXPECT_NE(plan.output.find("write /etc/docker/daemon.json"), std::string::npos) << plan.output;
  for (const char* f : kInstalledFiles) EXPECT_FALSE(fs::exists(f)) << f;

  // install --offline: seven green steps, five OK rows, images in the registry.
  Outcome install = work.korvanta({"install", "--offline"});
  ASSERT_EQ(install.status, 0) << expectedExit(install);
  std::string screen = lastScreen(install.output);
  EXPECT_EQ(count(screen, "[\x1b[32mCompleted\x1b[0m]"), 7) << screen;
  EXPECT_EQ(count(screen, "[\x1b[32mOK\x1b[0m]"), 5) << screen;
  EXPECT_NE(screen.find("Loaded Images"), std::string::npos);
  for (const char* f : kInstalledFiles) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_NE(slurp("/etc/profile").find("/usr/local/bin"), std::string::npos);
  ts::HttpResponse catalog = ts::HttpGet("http://127.0.0.1:5000/v2/_catalog");
  ASSERT_EQ(catalog.status, 200);
  for (const char* repo : {"mysql-amd64", "nginx-amd64", "node-amd64", "node-base-amd64"}) {
    EXPECT_NE(catalog.body.find(std::string("\"") + repo + "\""), std::string::npos) << catalog.body;
  }
  EXPECT_NE(ts::HttpGet("http://127.0.0.1:5000/v2/mysql-amd64/tags/list").body.find("8.0.37"), std::string::npos);

  // The application, as an operator brings it up.
  for (std::vector<std::string> args : {std::vector<std::string>{"app", "create"}, {"app", "init"}}) {
    Outcome o = work.korvanta(args);
    ASSERT_EQ(o.status, 0) << args[1] << "\n" << expectedExit(o);
  }
  fs::copy(fs::path(ts::SourceDir()) / "tests/fixtures/demo/project-demo", work.path() / "app/project-demo");
  fs::copy_file(fs::path(ts::SourceDir()) / "tests/fixtures/demo/demo.sql", work.path() / "app/demo.sql");
  Outcome built = work.korvanta({"app", "build"});
  ASSERT_EQ(built.status, 0) << expectedExit(built);

  // SIGINT while `up` is creating the containers: `up` is ended before the
  // application is stopped, so nothing it was creating stays behind.
  auto starting = kv::utils::DefaultRunner().Start({.program = (work.path() / "korvanta").string(),
                                                    .args = {"app", "start"},
                                                    .stdoutMode = Output::Capture,
                                                    .stderrMode = Output::Merge,
                                                    .workDir = work.path().string()});
  ASSERT_TRUE(starting);
  ASSERT_TRUE(ts::WaitUntil(
      [] {
        return !run("docker", {"ps", "-aq"}).output.empty();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(20)));
  (*starting)->Kill(SIGINT);
  auto interrupted = (*starting)->Wait();
  ASSERT_TRUE(interrupted);
  EXPECT_EQ(interrupted->exitCode, 130) << interrupted->StatusText() << "\n" << interrupted->out;
  EXPECT_EQ(run("docker", {"ps", "-q"}).output, "") << "an application container still runs\n" << interrupted->out;

  Outcome started = work.korvanta({"app", "start"});
  ASSERT_EQ(started.status, 0) << expectedExit(started);
  EXPECT_NE(slurp(work.path() / "docker-compose.yml").find("PROJECT_NAME=project-demo"), std::string::npos);
  ASSERT_TRUE(
      ts::WaitUntil([] { return ts::HttpGet("http://127.0.0.1:8000/").status == 200; }, std::chrono::seconds(60)));
  Outcome ps = work.korvanta({"app", "ps"});
  EXPECT_EQ(ps.status, 0);
  EXPECT_NE(ps.output.find("_mysql_1"), std::string::npos) << ps.output;

  // The report waits for the database to report healthy, then shows it.
  Outcome report = work.korvanta({"report"});
  EXPECT_EQ(report.status, 0) << expectedExit(report);
  EXPECT_NE(report.output.find("MariaDB"), std::string::npos) << report.output;
  EXPECT_NE(report.output.find("********"), std::string::npos);
  // The same report, and a command's start-up, with nothing on PATH but what
  // the install put there.
  ExpectTheKernelSuffices(work);
  Outcome reload = work.korvanta({"app", "reload"});
  EXPECT_EQ(reload.status, 0) << expectedExit(reload);

  // SIGINT in the middle of an install ends it with 130 and leaves the
  // application running. A `git` ahead of the host's on PATH holds
  // `git --version` (and says so), so the install is provably inside its
  // validation when the signal comes.
  const std::string runningBefore = run("docker", {"ps", "-q"}).output;
  ASSERT_NE(runningBefore, "");
  const fs::path holdingGit = "/usr/local/sbin/git";
  const fs::path loading = "/tmp/kv-git-held";
  fs::remove(loading);
  std::ofstream(holdingGit) << "#!/bin/sh\n"
                               "if [ \"$1\" = --version ]; then echo $$ >" +
                                   loading.string() + ".tmp && mv " + loading.string() + ".tmp " + loading.string() +
                                   " && exec sleep 600; fi\n"
                                   "exec /usr/bin/git \"$@\"\n";
  fs::permissions(holdingGit, fs::perms(0755));
  auto child = kv::utils::DefaultRunner().Start({.program = (work.path() / "korvanta").string(),
                                                 .args = {"install", "--offline"},
                                                 .stdoutMode = Output::Discard,
                                                 .stderrMode = Output::Discard,
                                                 .workDir = work.path().string()});
  ASSERT_TRUE(child);
  ASSERT_TRUE(ts::WaitUntil([&] { return fs::exists(loading); }, std::chrono::seconds(60)));
  (*child)->Kill(SIGINT);
  auto ended = (*child)->Wait();
  ::kill(std::stoi(slurp(loading)), SIGKILL);
  fs::remove(holdingGit);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exitCode, 130) << ended->StatusText();
  Outcome containers = run("docker", {"ps", "-q"});
  EXPECT_EQ(containers.status, 0);
  EXPECT_EQ(containers.output, runningBefore) << "the interrupted install took the application down";
  work.linkBundle({}, /*emptyImages=*/true);

  // The state for scripts: one JSON document on standard output that its
  // schema accepts, exit 0 while every check passes, 1 naming the failing
  // check once the registry is down.
  auto registryCheckOk = [](const nlohmann::json& doc) {
    for (const auto& check : doc.value("checks", nlohmann::json::array()))
      if (check["name"] == "Registry") return check["ok"].get<bool>();
    ADD_FAILURE() << "no Registry check in " << doc.dump();
    return false;
  };
  nlohmann::json status = jsonOf(work, {"report", "--json"}, 0, "status.schema.json");
  EXPECT_TRUE(registryCheckOk(status));
  // The database as the text report reaches it: through the published port.
  EXPECT_EQ(status["database"].value("configured", false), true) << status.dump(2);
  EXPECT_EQ(status["database"].value("reachable", false), true) << status.dump(2);
  EXPECT_NE(status["database"].value("version", "").find("MariaDB"), std::string::npos) << status.dump(2);

  // A registry stopped behind the tool's back is started again by a re-run,
  // which says it changed the host; one more re-run changes nothing.
  ASSERT_EQ(run("systemctl", {"stop", "registry"}).status, 0);
  EXPECT_FALSE(registryCheckOk(jsonOf(work, {"report", "--json"}, 1, "status.schema.json")));
  nlohmann::json rerun = jsonOf(work, {"install", "--offline", "--json"}, 0, "install.schema.json");
  EXPECT_EQ(rerun.value("changed", false), true) << rerun.dump(2);
  EXPECT_TRUE(registryCheckOk(rerun));
  EXPECT_EQ(run("systemctl", {"is-active", "registry"}).output, "active\n");
  nlohmann::json again = jsonOf(work, {"install", "--offline", "--json"}, 0, "install.schema.json");
  EXPECT_EQ(again.value("changed", true), false) << again.dump(2);
  for (const auto& step : again.value("steps", nlohmann::json::array())) EXPECT_EQ(step["status"], "done") << step;

  // What a re-run cannot mend fails the validation: the rows, the closing
  // report, status 1. Here a `git` ahead of the host's that cannot run.
  const fs::path brokenGit = "/usr/local/sbin/git";
  std::ofstream(brokenGit) << "#!/bin/sh\nexit 1\n";
  fs::permissions(brokenGit, fs::perms(0755));
  Outcome invalid = work.korvanta({"install", "--offline"});
  fs::remove(brokenGit);
  EXPECT_EQ(invalid.status, 1);
  screen = lastScreen(invalid.output);
  EXPECT_NE(screen.find("Validating Installation        [\x1b[31mFailed"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Git is not properly installed or accessible"), std::string::npos) << screen;
  EXPECT_EQ(count(screen, "[\x1b[32mOK\x1b[0m]"), 4) << screen;
  EXPECT_NE(screen.find("Installation Summary"), std::string::npos);
  EXPECT_NE(invalid.output.find("Failed to install: installation validation failed"), std::string::npos);

  // Uninstall converges where the engine leaves things behind: a container
  // started outside the application that restarts always, and the data root
  // mounted onto itself (as dockerd does where its propagation is private).
  Outcome image = run("docker", {"images", "--format", "{{.Repository}}:{{.Tag}}"});
  ASSERT_EQ(image.status, 0) << image.output;
  const std::string anyImage = image.output.substr(0, image.output.find('\n'));
  Outcome stray = run("docker", {"run", "-d", "--restart=always", anyImage, "sleep", "1000"});
  ASSERT_EQ(stray.status, 0) << stray.output;
  ASSERT_EQ(run("mount", {"--bind", "/data/docker", "/data/docker"}).status, 0);
  Outcome uninstall = work.korvanta({"uninstall"});
  EXPECT_EQ(uninstall.status, 0) << expectedExit(uninstall);
  screen = lastScreen(uninstall.output);
  EXPECT_EQ(count(screen, "[\x1b[32mCompleted\x1b[0m]"), 7) << screen;
  EXPECT_EQ(slurp("/proc/self/mounts").find(" /data/docker"), std::string::npos) << slurp("/proc/self/mounts");
  for (const char* dir : {"/data/docker", "/data/docker-registry", "/etc/docker"}) EXPECT_FALSE(fs::exists(dir)) << dir;
  for (const char* f : kInstalledFiles) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_NE(run("pgrep", {"-f", "/usr/local/bin/(dockerd|containerd)"}).status, 0) << "an engine process is left";

  // A folder of the tool's that cannot be deleted: every step still runs,
  // and the command reports the failure.
  Outcome reinstall = work.korvanta({"install", "--offline"});
  ASSERT_EQ(reinstall.status, 0) << expectedExit(reinstall);
  ASSERT_EQ(run("mount", {"--bind", "-o", "ro", "/data", "/data"}).status, 0);
  Outcome stuck = work.korvanta({"uninstall"});
  EXPECT_EQ(stuck.status, 1);
  screen = lastScreen(stuck.output);
  EXPECT_NE(screen.find("Cleaning Up                    [\x1b[31mFailed"), std::string::npos) << screen;
  EXPECT_EQ(count(screen, "[\x1b[32mCompleted\x1b[0m]"), 6) << screen;
  EXPECT_NE(stuck.output.find("Failed to uninstall: 1 of 7 steps failed"), std::string::npos) << expectedExit(stuck);
  // The line under the first line of `out` that holds `step`.
  auto lineUnder = [](const std::string& out, const std::string& step) -> std::string {
    const auto at = out.find(step);
    const auto start = at == std::string::npos ? at : out.find('\n', at);
    if (start == std::string::npos) return "";
    return out.substr(start + 1, out.find('\n', start + 1) - start - 1);
  };
  auto tellsWhy = [](const std::string& line) {
    return line.starts_with("    ") &&
           line.find("cleanup errors: Failed to remove /data/docker") != std::string::npos &&
           line.find("Read-only file system") != std::string::npos;
  };
  EXPECT_TRUE(tellsWhy(lineUnder(screen, "Cleaning Up                    ["))) << screen;
  for (const char* mode : {"plain", "quiet"}) {
    Outcome o = run((work.path() / "korvanta").string(), {"--progress", mode, "uninstall"}, work.path());
    EXPECT_EQ(o.status, 1) << mode;
    EXPECT_TRUE(tellsWhy(lineUnder(o.output, "[7/7] Cleaning Up: Failed"))) << mode << "\n" << o.output;
  }
  run("umount", {"/data"});
}

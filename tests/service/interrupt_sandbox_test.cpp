// What an interrupt of each command leaves of a running application, on the
// bundle's docker-compose and engine inside the test sandbox: SIGINT, SIGTERM
// and SIGHUP end the command with 128 + the signal and end the programs it
// started; the application keeps running, except for services that an
// interrupted start was bringing up.
//
// Each command is caught at a known point by a stand-in placed ahead of one
// real program on PATH: when first called with the chosen first word it
// writes its pid and holds (before or after running the real program), or
// hands over to the real program at once. Any other call goes straight to the
// real one.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "internal/pkg/utils/process.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/session.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = kv::testsupport;
using namespace ts::session;
using namespace std::chrono_literals;
using Services = std::set<std::string>;

// How the stand-in behaves when its word comes first.
enum class Hold {
  Before,   // holds without running the real program
  After,    // runs the real program, then holds
  Through,  // hands over to the real program (which runs on by itself)
};

struct Case {
  const char* name;
  std::vector<std::string> command;  // korvanta's words
  const char* program;               // the program caught
  const char* word;                  // its first argument that is caught ("" any)
  Hold hold;
  Services running;  // the application's services running afterwards
};

const Services kAll = {"web", "worker"};

const Case kCases[] = {
    {"followed log", {"app", "compose", "logs", "-f", "web"}, "docker-compose", "logs", Hold::Through, kAll},
    {"exec", {"app", "compose", "exec", "web", "sh", "-c", "sleep 600"}, "docker-compose", "exec", Hold::Through, kAll},
    {"status listing", {"app", "ps"}, "docker-compose", "ps", Hold::Before, kAll},
    {"report", {"report"}, "docker", "version", Hold::Before, kAll},
    // An install is most often cut off as its SSH session drops, at any
    // step: here at its first service call.
    {"install at its first service call", {"install", "--offline"}, "systemctl", "", Hold::Before, kAll},
    {"start of one service", {"app", "start", "web"}, "docker-compose", "up", Hold::After, {"worker"}},
    {"restart of one service", {"app", "restart", "web"}, "docker-compose", "up", Hold::After, {"worker"}},
    {"start of the application", {"app", "start"}, "docker-compose", "up", Hold::After, {}},
};

class InterruptSandboxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!ts::InSandbox()) return;  // each test fails in its set-up
    auto bin = ts::UseBundleBinaries();
    ASSERT_TRUE(bin) << bin.error().message();
    auto engine = ts::Dockerd::Start();
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = engine->release();
    auto loaded = ts::LoadBundleImages({"node-amd64#20-alpine"});
    ASSERT_TRUE(loaded) << loaded.error().message();
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(ts::InSandbox()) << "stops and starts containers and binds /run/docker.sock: run it through "
                                    "tests/sandbox/run.sh";
    ASSERT_NE(engine_, nullptr);
    work_.emplace("kv-interrupt");
    fs::copy(ts::SourceDir() + "/tests/fixtures/app/run", work_->path(), fs::copy_options::recursive);
    fs::create_directories(holdDir());
  }

  void TearDown() override {
    if (!ts::InSandbox()) {
      ADD_FAILURE() << "outside the sandbox: nothing is cleaned up";
      return;
    }
    if (work_) compose({"down", "--timeout", "1"});
    fs::remove_all(holdDir());
  }

  fs::path holdDir() const { return work_->path() / "hold"; }
  fs::path marker() const { return work_->path() / "held"; }

  Outcome compose(const std::vector<std::string>& args) const {
    return run("docker-compose", args, work_->path().string());
  }

  Services running() const {
    Outcome ps = compose({"ps", "--services", "--filter", "status=running"});
    EXPECT_EQ(ps.status, 0) << ps.output;
    Services names;
    std::istringstream in(ps.output);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) names.insert(line);
    return names;
  }

  // The stand-in for c.program, ahead of the real one on the PATH given to
  // the tool.
  void placeStandIn(const Case& c) const {
    fs::remove_all(holdDir());
    fs::create_directories(holdDir());
    const std::string real = kv::utils::LookPath(c.program);
    ASSERT_FALSE(real.empty()) << c.program;
    const std::string mark =
        "echo $$ >'" + marker().string() + ".tmp' && mv '" + marker().string() + ".tmp' '" + marker().string() + "'\n";
    std::string caught;
    switch (c.hold) {
      case Hold::Before:
        caught = mark + "exec sleep 600\n";
        break;
      case Hold::After:
        caught = "'" + real + "' \"$@\"\n" + mark + "exec sleep 600\n";
        break;
      case Hold::Through:
        caught = mark + "exec '" + real + "' \"$@\"\n";
        break;
    }
    // Only the first matching call is caught; later ones (a clean-up of the
    // tool's own) go to the real program.
    std::string test = "[ ! -e '" + marker().string() + "' ]";
    if (*c.word) test += std::string(" && [ \"$(verb \"$@\")\" = '") + c.word + "' ]";
    // The word after docker-compose's project options (-p, --project-directory,
    // -f), which every run on the project starts with.
    const std::string verb =
        "verb() { while [ $# -gt 1 ]; do case \"$1\" in -p|--project-directory|-f) shift 2;; *) break;; esac; done; "
        "echo \"$1\"; }\n";
    const fs::path script = holdDir() / c.program;
    std::ofstream(script) << "#!/bin/sh\n" << verb << "if " << test << "; then\n" << caught << "fi\nexec '" << real
                          << "' \"$@\"\n";
    fs::permissions(script, fs::perms(0755));
  }

  // Runs korvanta with c's words until the stand-in holds, sends the signal,
  // and returns how the tool ended and the pid the stand-in held.
  std::pair<Outcome, int> interrupt(const Case& c, int sig) const {
    fs::remove(marker());
    const char* path = std::getenv("PATH");
    auto child = kv::utils::DefaultRunner().Start({.program = (work_->path() / "korvanta").string(),
                                                   .args = c.command,
                                                   .stdoutMode = kv::utils::Output::Capture,
                                                   .stderrMode = kv::utils::Output::Merge,
                                                   .workDir = work_->path().string(),
                                                   .extraEnv = {{"PATH", holdDir().string() + ":" + path}}});
    EXPECT_TRUE(child) << child.error().message();
    if (!child) return {};
    const bool held = ts::WaitUntil([&] { return fs::exists(marker()); }, 120s, 50ms);
    EXPECT_TRUE(held) << "the command never reached " << c.program;
    (*child)->Kill(sig);
    auto ended = (*child)->Wait();
    EXPECT_TRUE(ended);
    if (!ended) return {};
    return {{ended->exitCode, ended->termSignal, ended->out}, held ? std::stoi(slurp(marker())) : 0};
  }

  static ts::Dockerd* engine_;
  std::optional<WorkDir> work_;
};

ts::Dockerd* InterruptSandboxTest::engine_ = nullptr;

TEST_F(InterruptSandboxTest, EachCommandEndsWithTheSignalAndLeavesOnlyWhatItStarted) {
  for (const Case& c : kCases) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(c.name) + ", " + ::strsignal(sig));
      Outcome up = compose({"up", "-d"});
      ASSERT_EQ(up.status, 0) << up.output;
      ASSERT_EQ(running(), kAll);
      placeStandIn(c);

      auto [ended, heldPid] = interrupt(c, sig);
      EXPECT_EQ(ended.signal, 0) << "ended by the signal's default action\n" << ended.output;
      EXPECT_EQ(ended.status, 128 + sig) << ended.output;
      EXPECT_EQ(running(), c.running) << ended.output;
      // The program the tool was running went with it.
      if (heldPid > 0) EXPECT_NE(::kill(heldPid, 0), 0) << c.program << " outlived the tool";
    }
  }
}

}  // namespace

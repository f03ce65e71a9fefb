// An install or uninstall killed with SIGKILL at any point, then simply run
// again, ends where an uninterrupted run ends. Runs inside the test sandbox,
// on the real engine and registry from the offline bundle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <thread>

#include "internal/pkg/utils/process.hpp"
#include "tests/support/sandbox_guard.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/session.hpp"

namespace fs = std::filesystem;
namespace ts = kv::testsupport;
using namespace kv::testsupport::session;

namespace {

bool anyEntryStartingWith(const fs::path& dir, const std::string& prefix) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// A `git` ahead of the host's on PATH that holds `git --version` (asked only
// by the validation) and says so, so a kill lands provably inside it.
const fs::path kHeldGit = "/usr/local/sbin/git";
const fs::path kGitHeld = "/tmp/kv-git-held";

void holdValidation() {
  fs::remove(kGitHeld);
  std::ofstream(kHeldGit) << "#!/bin/sh\n"
                             "if [ \"$1\" = --version ]; then echo $$ >" +
                                 kGitHeld.string() +
                                 " && exec sleep 600; fi\n"
                                 "exec /usr/bin/git \"$@\"\n";
  fs::permissions(kHeldGit, fs::perms(0755));
}

void releaseValidation() {
  if (fs::exists(kGitHeld)) ::kill(std::stoi("0" + slurp(kGitHeld)), SIGKILL);
  fs::remove(kHeldGit);
  fs::remove(kGitHeld);
}

// Starts the tool, waits until `reached` holds, and kills it with SIGKILL.
// Children it started are left running, as after a real kill.
void killWhen(const WorkDir& work, std::vector<std::string> args, const std::function<bool()>& reached) {
  auto child = kv::utils::DefaultRunner().Start({.program = (work.path() / "korvanta").string(),
                                                 .args = std::move(args),
                                                 .stdoutMode = Output::Discard,
                                                 .stderrMode = Output::Discard,
                                                 .workDir = work.path().string()});
  ASSERT_TRUE(child) << child.error().message();
  const bool hit = ts::WaitUntil(reached, std::chrono::seconds(120), std::chrono::milliseconds(2));
  (*child)->Kill(SIGKILL);
  auto ended = (*child)->Wait();
  ASSERT_TRUE(hit) << "the kill point was never reached";
  ASSERT_TRUE(ended);
  ASSERT_EQ(ended->termSignal, SIGKILL) << "the run ended before the kill: " << ended->StatusText();
}

std::string modeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "absent";
  return fmt::format("{:o}", st.st_mode & 07777);
}

// What an install leaves behind: every file it places with its mode (and its
// content where that is text the tool writes), the services, and what the
// registry holds.
std::map<std::string, std::string> hostState() {
  std::map<std::string, std::string> state;
  for (const auto& entry : fs::directory_iterator("/usr/local/bin")) {
    state[entry.path()] = modeOf(entry.path()) + " " + std::to_string(fs::file_size(entry.path()));
  }
  for (const char* f : {"/etc/docker/daemon.json", "/etc/systemd/system/docker.service",
                        "/etc/systemd/system/registry.service", "/etc/docker/registry/config.yml", "/etc/profile"}) {
    state[f] = modeOf(f) + "\n" + slurp(f);
  }
  for (const char* unit : {"docker", "registry"}) state[unit] = run("systemctl", {"is-active", unit}).output;
  const std::string catalog = ts::HttpGet("http://127.0.0.1:5000/v2/_catalog").body;
  state["catalog"] = catalog;
  for (const char* repo : {"mysql-amd64", "nginx-amd64", "node-amd64", "node-base-amd64"}) {
    state[repo] = ts::HttpGet(std::string("http://127.0.0.1:5000/v2/") + repo + "/tags/list").body;
  }
  return state;
}

bool nothingInstalled() {
  for (const char* f : kInstalledFiles)
    if (fs::exists(f)) return false;
  for (const char* d : {"/data/docker", "/data/docker-registry", "/etc/docker"})
    if (fs::exists(d)) return false;
  return run("pgrep", {"-f", "/usr/local/bin/(dockerd|containerd|registry)"}).status != 0;
}

void expectSameState(const std::map<std::string, std::string>& want, const std::map<std::string, std::string>& got) {
  for (const auto& [key, value] : want) {
    auto it = got.find(key);
    if (it == got.end()) {
      ADD_FAILURE() << key << " is missing";
      continue;
    }
    EXPECT_EQ(it->second, value) << key;
  }
  for (const auto& [key, value] : got) EXPECT_TRUE(want.count(key)) << key << " is left over: " << value;
}

class KillAndRerun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!ts::InSandbox()) return;
    work_ = new WorkDir("kv-kill-rerun");
    Outcome install = work_->korvanta({"install", "--offline"});
    ASSERT_EQ(install.status, 0) << install.output.substr(install.output.size() > 3000 ? install.output.size() - 3000
                                                                                       : 0);
    installed_ = new std::map<std::string, std::string>(hostState());
    ASSERT_EQ(work_->korvanta({"uninstall"}).status, 0);
  }

  void SetUp() override {
    KV_REQUIRE_SANDBOX();
    ASSERT_NE(installed_, nullptr) << "the uninterrupted install failed";
  }

  static WorkDir* work_;
  static std::map<std::string, std::string>* installed_;
};

WorkDir* KillAndRerun::work_ = nullptr;
std::map<std::string, std::string>* KillAndRerun::installed_ = nullptr;

struct KillPoint {
  const char* name;
  std::function<void()> prepare;
  std::function<bool()> reached;
  std::function<void()> release;
};

}  // namespace

TEST_F(KillAndRerun, InstallKilledAnywhereConvergesOnTheNextRun) {
  const KillPoint points[] = {
      {"unpacking the engine archive", [] {}, [] { return anyEntryStartingWith("/tmp", "docker-install"); }, [] {}},
      {"writing daemon.json and the units", [] {}, [] { return fs::exists("/etc/docker/daemon.json"); }, [] {}},
      // The image step uploads from inside the tool: the first repository the
      // registry makes for an upload shows it under way.
      {"loading the images", [] {},
       [] { return anyEntryStartingWith("/data/docker-registry/docker/registry/v2/repositories", ""); }, [] {}},
      {"validating", holdValidation, [] { return fs::exists(kGitHeld) && !slurp(kGitHeld).empty(); },
       releaseValidation},
  };
  for (const auto& point : points) {
    SCOPED_TRACE(point.name);
    point.prepare();
    killWhen(*work_, {"install", "--offline"}, point.reached);
    point.release();
    Outcome again = work_->korvanta({"install", "--offline"});
    EXPECT_EQ(again.status, 0) << lastScreen(again.output);
    expectSameState(*installed_, hostState());
    EXPECT_EQ(count(slurp("/etc/profile"), "/usr/local/bin"), count(installed_->at("/etc/profile"), "/usr/local/bin"));

    ASSERT_EQ(work_->korvanta({"uninstall"}).status, 0);
    EXPECT_TRUE(nothingInstalled());
  }
}

TEST_F(KillAndRerun, UninstallKilledHalfWayFinishesOnTheNextRun) {
  const KillPoint points[] = {
      {"after the registry went", [] {}, [] { return !fs::exists("/usr/local/bin/registry"); }, [] {}},
      {"taking the engine down", [] {}, [] { return !fs::exists("/usr/local/bin/jq"); }, [] {}},
  };
  for (const auto& point : points) {
    SCOPED_TRACE(point.name);
    Outcome install = work_->korvanta({"install", "--offline"});
    ASSERT_EQ(install.status, 0) << lastScreen(install.output);
    killWhen(*work_, {"uninstall"}, point.reached);
    Outcome again = work_->korvanta({"uninstall"});
    EXPECT_EQ(again.status, 0) << lastScreen(again.output);
    EXPECT_TRUE(nothingInstalled());

    // Once clean, another uninstall says so and still succeeds.
    Outcome clean = work_->korvanta({"uninstall"});
    EXPECT_EQ(clean.status, 0);
    EXPECT_NE(lastScreen(clean.output).find("Nothing to remove"), std::string::npos) << lastScreen(clean.output);
  }
}

TEST_F(KillAndRerun, TwoInstallsStartedTogetherRunOneAtATime) {
  auto start = [&] {
    return kv::utils::DefaultRunner().Start({.program = (work_->path() / "korvanta").string(),
                                             .args = {"install", "--offline"},
                                             .stdoutMode = Output::Capture,
                                             .stderrMode = Output::Merge,
                                             .workDir = work_->path().string()});
  };
  auto first = start();
  auto second = start();
  ASSERT_TRUE(first && second);
  auto a = (*first)->Wait();
  auto b = (*second)->Wait();
  ASSERT_TRUE(a && b);
  // Exactly one ran; the other was turned away at once, naming the holder.
  EXPECT_EQ((a->exitCode == 0) + (b->exitCode == 0), 1) << a->out << "\n----\n" << b->out;
  const std::string& refused = a->exitCode == 0 ? b->out : a->out;
  EXPECT_NE(refused.find("another korvanta command is changing this host: \"install --offline\" (pid "),
            std::string::npos)
      << refused;
  EXPECT_EQ(refused.find("Installing Docker"), std::string::npos) << "the refused install ran a step";
  expectSameState(*installed_, hostState());
  ASSERT_EQ(work_->korvanta({"uninstall"}).status, 0);
}

TEST_F(KillAndRerun, AFullRegistryDiskFailsTheImageStepAndARerunAfterFreeingConverges) {
  // The registry's data gets a disk of its own that passes the check before
  // the install, and is filled once the install is under way.
  std::uintmax_t images = 0;
  for (const auto& e : fs::directory_iterator(fs::path(ts::BundleArchDir()) / "images")) images += fs::file_size(e);
  fs::create_directories("/data/docker-registry");
  const std::string size = std::to_string(images / (1 << 20) + 64) + "m";
  ASSERT_EQ(run("mount", {"-t", "tmpfs", "-o", "size=" + size, "tmpfs", "/data/docker-registry"}).status, 0);
  // Installs killed by the tests before leave their engine folders in /tmp;
  // only this install's may tell that it has passed its checks.
  for (const auto& e : fs::directory_iterator("/tmp"))
    if (e.path().filename().string().starts_with("docker-install")) fs::remove_all(e.path());
  auto install = kv::utils::DefaultRunner().Start({.program = (work_->path() / "korvanta").string(),
                                                   .args = {"--progress", "screen", "install", "--offline"},
                                                   .stdoutMode = Output::Capture,
                                                   .stderrMode = Output::Merge,
                                                   .workDir = work_->path().string()});
  ASSERT_TRUE(install);
  ASSERT_TRUE(ts::WaitUntil([] { return anyEntryStartingWith("/tmp", "docker-install"); }, std::chrono::seconds(60),
                            std::chrono::milliseconds(5)));
  const fs::path filler = "/data/docker-registry/filler";
  Outcome fill = run("sh", {"-c", "dd if=/dev/zero of=" + filler.string() + " bs=1M 2>/dev/null; true"});
  auto full = (*install)->Wait();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->exitCode, 1);
  const std::string screen = lastScreen(full->out);
  EXPECT_NE(screen.find("Loading Images                 [\x1b[31mFailed"), std::string::npos) << screen;
  EXPECT_NE(full->out.find("Failed to install: failed to load images"), std::string::npos) << full->out;

  // Space freed: a plain re-run ends as an uninterrupted install.
  fs::remove(filler);
  Outcome again = work_->korvanta({"install", "--offline"});
  EXPECT_EQ(again.status, 0) << lastScreen(again.output);
  expectSameState(*installed_, hostState());
  ASSERT_EQ(work_->korvanta({"uninstall"}).status, 0);
  run("umount", {"/data/docker-registry"});
}

// The application operations against the bundle's docker-compose and a real
// dockerd inside the sandbox, on small projects built from the bundle's
// busybox-based image (tests/fixtures/app/run and tests/fixtures/app/build).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/compose.hpp"
#include "internal/pkg/utils/signals.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/servers.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

struct Ran {
  int exitCode = -1;
  std::string out;
};

Ran run(const std::string& program, const std::vector<std::string>& args) {
  utils::Command cmd{.program = program, .args = args};
  cmd.stdoutMode = utils::Output::Capture;
  cmd.stderrMode = utils::Output::Merge;
  auto r = utils::DefaultRunner().Run(cmd);
  if (!r) return {-1, r.error().message()};
  return {r->termSignal == 0 ? r->exitCode : 128 + r->termSignal, r->out};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// The services of the project in the working directory that are running,
// asked of the engine directly (docker-compose itself is slow to start).
std::vector<std::string> runningServices() {
  std::string project;
  for (char c : fs::current_path().filename().string()) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') project += c;
  }
  const Ran ps = run("docker", {"ps", "--filter", "label=com.docker.compose.project=" + project, "--format",
                                "{{.Label \"com.docker.compose.service\"}}"});
  EXPECT_EQ(ps.exitCode, 0) << ps.out;
  return lines(ps.out);
}

// Standard output of this process sent to a file while the object lives, so
// that what children print can be read while they still run.
class StdoutToFile {
 public:
  explicit StdoutToFile(std::string path) : path_(std::move(path)) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutToFile() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// Pids of processes whose command line holds every one of `words`.
std::vector<int> processesWith(const std::vector<std::string>& words) {
  std::vector<int> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::vector<std::string> argv;
    for (std::string arg; std::getline(in, arg, '\0');) argv.push_back(arg);
    const bool all = std::all_of(words.begin(), words.end(), [&](const std::string& w) {
      return std::find(argv.begin(), argv.end(), w) != argv.end();
    });
    if (all && !argv.empty()) pids.push_back(std::stoi(name));
  }
  return pids;
}

class ComposeAppSandboxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Before any thread exists, so every later thread leaves SIGINT to the hub.
    utils::InstallSignalHub();
    // The tool's own watcher would stop the application and exit here; the
    // test takes the interrupts itself, to see what the operation returns.
    utils::SetInterruptHandler([](int) {});
    ASSERT_TRUE(testsupport::InSandbox()) << "dockerd binds /run/docker.sock";
    auto engine = testsupport::Dockerd::Start();
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = engine->release();
    auto loaded = testsupport::LoadBundleImages({"node-amd64#20-alpine"});
    ASSERT_TRUE(loaded) << loaded.error().message();
  }

  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }

  void SetUp() override { ASSERT_NE(engine_, nullptr); }

  void TearDown() override {
    if (!oldCwd_.empty()) {
      (void)run("docker-compose", {"down", "--timeout", "1"});
      fs::current_path(oldCwd_);
    }
  }

  // A copy of a fixture project as the working directory.
  void useProject(const std::string& fixture) {
    auto dir = testsupport::TempDir::Create("kv-project");
    ASSERT_TRUE(dir);
    work_.emplace(std::move(*dir));
    fs::copy(testsupport::SourceDir() + "/tests/fixtures/app/" + fixture, work_->path(), fs::copy_options::recursive);
    oldCwd_ = fs::current_path();
    fs::current_path(work_->path());
  }

  static testsupport::Dockerd* engine_;
  std::optional<testsupport::TempDir> work_;
  fs::path oldCwd_;
  config::Config config_;
  std::shared_ptr<testing::RecordingLogger> logger_ = std::make_shared<testing::RecordingLogger>();
  ComposeManager compose_{config_, logger_};
};

testsupport::Dockerd* ComposeAppSandboxTest::engine_ = nullptr;

TEST_F(ComposeAppSandboxTest, StartListStopAndRestart) {
  useProject("run");
  ASSERT_TRUE(compose_.RunApp({}));
  EXPECT_THAT(runningServices(), UnorderedElementsAre("web", "worker"));

  {
    StdoutToFile out(work_->path() + "/ps.out");
    ASSERT_TRUE(compose_.ShowAppStatus({"web"}));
    EXPECT_THAT(out.text(), HasSubstr("_web_1"));
    EXPECT_THAT(out.text(), Not(HasSubstr("_worker_1")));
  }

  ASSERT_TRUE(compose_.StopApp({}));
  EXPECT_THAT(runningServices(), IsEmpty());

  // A restart as `app restart web` runs it: stop, then start the named service.
  ASSERT_TRUE(compose_.RunApp({"web"}));
  ASSERT_TRUE(compose_.StopApp({}));
  ASSERT_TRUE(compose_.RunApp({"web"}));
  EXPECT_THAT(runningServices(), UnorderedElementsAre("web"));
}

// `app stop` and `app restart` of one service through the tool, with the
// bundle's docker-compose: the named service (only it) goes, a restart makes
// it anew, and a stop that docker-compose refuses fails the command.
TEST_F(ComposeAppSandboxTest, NamedStopAndRestartThroughTheTool) {
  useProject("run");
  ASSERT_TRUE(compose_.RunApp({}));
  const std::string korvanta = testsupport::BuildDir() + "/korvanta";
  auto containerOf = [](const std::string& service) { return run("docker-compose", {"ps", "-q", service}).out; };
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> running;
    bool webRecreated;
  } cases[] = {
      {{"app", "restart", "web"}, 0, {"web", "worker"}, true},
      {{"app", "stop", "web"}, 0, {"worker"}, false},
      {{"app", "restart", "web"}, 0, {"web", "worker"}, true},
      {{"app", "stop", "no-such-service"}, 1, {"web", "worker"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const std::string webBefore = containerOf("web");
    const Ran ran = run(korvanta, c.args);
    EXPECT_EQ(ran.exitCode, c.status) << ran.out;
    EXPECT_THAT(runningServices(), UnorderedElementsAreArray(c.running)) << ran.out;
    if (c.webRecreated) EXPECT_NE(containerOf("web"), webBefore) << "web was not stopped before the start";
    // One sentence, its context said once.
    if (c.status != 0) EXPECT_THAT(ran.out, HasSubstr("Error: Failed to stop application: exit status 1\n"));
  }
}

TEST_F(ComposeAppSandboxTest, ExecRunsWithoutATerminal) {
  useProject("run");
  ASSERT_TRUE(compose_.RunApp({"web"}));
  // The test has no terminal: exec works only because -T was added.
  {
    StdoutToFile out(work_->path() + "/exec.out");
    ASSERT_TRUE(compose_.ExecuteComposeCmd({"exec", "web", "sh", "-c", "echo exec-ok"}));
    EXPECT_EQ(out.text(), "exec-ok\n");
  }
  auto failed = compose_.ExecuteComposeCmd({"exec", "web", "sh", "-c", "exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to execute docker-compose command: exit status 3");
}

TEST_F(ComposeAppSandboxTest, FollowedLogEndsWithSuccessOnSigint) {
  useProject("run");
  ASSERT_TRUE(compose_.RunApp({"web"}));

  std::optional<Status> result;
  {
    StdoutToFile out(work_->path() + "/logs.out");
    std::thread command([&] { result = compose_.ExecuteComposeCmd({"logs", "-f", "web"}); });
    const bool following =
        testsupport::WaitUntil([&] { return out.text().find("web-ready") != std::string::npos; }, 60s);
    const auto followers = processesWith({"logs", "-f", "web"});
    ::kill(::getpid(), SIGINT);
    command.join();
    ASSERT_TRUE(following) << out.text();
    ASSERT_EQ(followers.size(), 1u);
    // The follower was told to stop rather than left behind.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return processesWith({"logs", "-f", "web"}).empty(); }, 30s));
  }
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result) << result->error().message();
}

TEST_F(ComposeAppSandboxTest, BuildTakesTheProjectNameAndFailsWithTheBuild) {
  useProject("build");
  ASSERT_TRUE(compose_.UpdateProjectName());
  ASSERT_TRUE(compose_.BuildApp({"app"}));
  const Ran built = run("docker", {"run", "--rm", "kv-test-app:latest", "cat", "/project-name", "/srv/hello.txt"});
  EXPECT_EQ(built.exitCode, 0) << built.out;
  EXPECT_EQ(built.out, "demo\nhello from demo\n");

  auto broken = compose_.BuildApp({"broken"});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "failed to build application: exit status 1");
}

TEST_F(ComposeAppSandboxTest, CommandExitStatusFollowsTheBuild) {
  useProject("build");
  const std::string korvanta = testsupport::BuildDir() + "/korvanta";
  const Ran good = run(korvanta, {"app", "build", "app"});
  EXPECT_EQ(good.exitCode, 0) << good.out;
  const Ran bad = run(korvanta, {"app", "build", "broken"});
  EXPECT_EQ(bad.exitCode, 1) << bad.out;
  // One sentence on standard error, after the build's own output.
  EXPECT_THAT(bad.out, HasSubstr("\nError: "));
  EXPECT_THAT(bad.out, HasSubstr("Error: Failed to build application: exit status 1\n"));
}

}  // namespace
}  // namespace kv::core

// ComposeManager's application half with a recording runner: the argument
// vectors it builds, the checks before docker-compose runs, how it reads
// exit statuses and interrupts, and the rewrites of docker-compose.yml.
// The same operations against a real docker-compose and dockerd are in
// compose_app_sandbox_test.cpp.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/compose.hpp"
#include "internal/pkg/utils/signals.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/files.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

using Words = std::vector<std::string>;

// The words after the project's own (-p, --project-directory and the -f
// files), which every run on the project starts with.
Words afterProject(const Words& args) {
  // Each step drops an option together with its value, so {"-p", "work", "-f", "/x/compose.yaml",
  // "up", "-d"} comes back as {"up", "-d"}. The loop stops at the first other word, which keeps
  // the -f of {"logs", "-f", "app"} as part of the command.
  std::size_t i = 0;
  while (i + 1 < args.size() && (args[i] == "-p" || args[i] == "--project-directory" || args[i] == "-f")) i += 2;
  return Words(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

utils::ProcessResult exitedWith(int code) {
  utils::ProcessResult r;
  r.exitCode = code;
  return r;
}

// exitCode keeps its default here, so termSignal is the only mark of a death by signal. With
// SIGKILL the manager is expected to report "signal: Killed" in place of an exit status.
utils::ProcessResult killedBy(int signal) {
  utils::ProcessResult r;
  r.termSignal = signal;
  return r;
}

// A gate a test opens once: what blocks on it waits until then.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    // Set under the mutex, so a waiter that has just found the gate shut cannot miss the
    // notification.
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    // The predicate lets a wait() that comes after open() return at once, whichever thread gets
    // there first. Nothing sets open_ back to false, so one gate can mark only a single event.
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A started child that ends when the test says so, or when it is signalled.
class FakeChild final : public utils::Child {
 public:
  // With a result given, Wait() returns at once; with nullopt it blocks until Kill() supplies one.
  explicit FakeChild(std::optional<utils::ProcessResult> result) : result_(std::move(result)) {}

  // No process stands behind this number; a signal reaches the fake only through Kill().
  int Pid() const override { return 4242; }

  Result<utils::ProcessResult> Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return result_.has_value(); });
    // Returns a copy and leaves result_ in place, so a second Wait() gives the same answer instead
    // of blocking.
    return *result_;
  }

  void Kill(int signal) override {
    std::lock_guard lock(mu_);
    signals.push_back(signal);
    // The first result stands: signalling a child that has already ended is still recorded in
    // signals, but does not change how it ended.
    if (!result_) result_ = killedBy(signal);
    cv_.notify_all();
  }

  // Tests read this without the lock, so they must do so after the operation has returned, or
  // after joining the thread that ran it.
  std::vector<int> signals;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<utils::ProcessResult> result_;
};

// Records every command; answers with the result set for its first word.
class RecordingRunner final : public utils::ProcessRunner {
 public:
  // Consulted by Run() alone, where a word without an entry exits 0. Children begun through
  // Start() take their outcome from childResult instead.
  std::map<std::string, utils::ProcessResult> results;  // by first argument
  bool cannotStart = false;
  std::optional<utils::ProcessResult> childResult;  // nullopt: runs until killed
  // The latest child handed out by Start(), kept alive here so that its signals can be checked
  // after the operation has dropped its own handle.
  std::shared_ptr<FakeChild> lastChild;
  // Opened by the first successful Start() and left open by reset(), so a test can wait on it for
  // one child only.
  Gate startedChild;

  Result<utils::ProcessResult> Run(const utils::Command& cmd) override {
    // Recorded before the cannotStart check, so calls() also counts attempts that failed to start.
    record(cmd);
    if (cannotStart) return fail("exec: \"docker-compose\": executable file not found in $PATH");
    const Words words = afterProject(cmd.args);
    const std::string first = words.empty() ? "" : words.front();
    auto it = results.find(first);
    return it == results.end() ? exitedWith(0) : it->second;
  }

  Result<std::unique_ptr<utils::Child>> Start(const utils::Command& cmd) override {
    record(cmd);
    if (cannotStart) return fail("exec: \"docker-compose\": executable file not found in $PATH");
    auto child = std::make_unique<SharedChild>(std::make_shared<FakeChild>(childResult));
    // Must be set before the gate opens: a test released by startedChild goes on to use lastChild
    // from another thread, and the gate's mutex makes this write visible to it.
    lastChild = child->inner;
    startedChild.open();
    return std::unique_ptr<utils::Child>(std::move(child));
  }

  // Returns a copy taken under the lock, so the caller can walk it while another thread is still
  // recording.
  std::vector<utils::Command> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Puts childResult back to nullopt, so a test that next runs a build or a followed log on its
  // own thread must set childResult again first, or Wait() blocks for good. The startedChild gate
  // stays as it was.
  void reset() {
    std::lock_guard lock(mu_);
    calls_.clear();
    results.clear();
    cannotStart = false;
    childResult.reset();
    lastChild.reset();
  }

  std::vector<Words> argvs() const {
    std::vector<Words> out;
    for (const auto& c : calls()) out.push_back(afterProject(c.args));
    return out;
  }

 private:
  // Lets the test keep the child after the component is done with it.
  struct SharedChild final : utils::Child {
    // The operation owns this thin wrapper and may destroy it; the FakeChild inside is shared with
    // lastChild and outlives it.
    explicit SharedChild(std::shared_ptr<FakeChild> c) : inner(std::move(c)) {}
    int Pid() const override { return inner->Pid(); }
    Result<utils::ProcessResult> Wait() override { return inner->Wait(); }
    void Kill(int signal) override { inner->Kill(signal); }
    std::shared_ptr<FakeChild> inner;
  };

  void record(const utils::Command& cmd) {
    EXPECT_EQ(cmd.program, "docker-compose");
    std::lock_guard lock(mu_);
    calls_.push_back(cmd);
  }

  // Mutable so that the const calls() can lock it. It guards calls_, which the thread running the
  // command writes and the test reads.
  mutable std::mutex mu_;
  std::vector<utils::Command> calls_;
};

// Tells a file that was replaced through a rename, which has a new inode, from one rewritten in
// place, which keeps its own.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// The lines of docker-compose.yml that the rewrites touch, amid others.
constexpr const char* kComposeText = R"(
services:
  app:
    build:
      args:
        - PACKAGE_NAME=@qorin/openapi
        - PROJECT_NAME=project-demo
    environment:
      - DB_USER=root
      - DB_PASSWORD="initial"
      - DB_NAME=qorin_account
  worker:
    build:
      args:
      - PROJECT_NAME=old # second service, other indentation
  mysql:
    environment:
      MYSQL_ROOT_PASSWORD: "initial"
      MYSQL_DATABASE: qorin_account
# - PROJECT_NAME=commented stays
)";

// Gives each test its own temporary tree, with work/ as the working directory and bin/ as a
// private search path. The manager finds its project through the working directory, so tests write
// their files with relative paths and the project is called "work". Both the working directory and
// PATH belong to the whole process and are put back in TearDown().
class ComposeAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kv-compose-app-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    oldCwd_ = fs::current_path();
    fs::create_directories(root_ + "/work");
    fs::create_directories(root_ + "/bin");
    ASSERT_EQ(::chdir((root_ + "/work").c_str()), 0);
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
  }

  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    // The working directory lies inside the tree, so it is left before the tree is removed.
    fs::current_path(oldCwd_);
    fs::remove_all(root_);
  }

  // docker-compose on the search path (or not) for StopApp's look-up; the
  // recording runner stands in for running it.
  void composeOnPath(bool present) {
    // PATH is narrowed to bin/ alone, so a docker-compose installed on the machine cannot make the
    // absent case pass as present. The script needs its execute bit to count as a program, and its
    // odd exit status would stand out if it were ever really run.
    const std::string fake = root_ + "/bin/docker-compose";
    if (present) {
      kv::testsupport::WriteAll(fake, "#!/bin/sh\nexit 99\n");
      ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
    } else {
      fs::remove(fake);
    }
    ::setenv("PATH", (root_ + "/bin").c_str(), 1);
  }

  void writeProject() {
    kv::testsupport::WriteAll("docker-compose.yml", kComposeText);
    fs::create_directories("docker/mysql");
    kv::testsupport::WriteAll("docker/mysql/my.cnf", "[mysqld]\n");
    fs::create_directories("docker/nginx/conf.d");
  }

  std::vector<std::string> messages() const { return logger_->messages(); }

  std::string root_;
  fs::path oldCwd_;
  std::string oldPath_;
  config::Config config_;
  RecordingRunner runner_;
  std::shared_ptr<testing::RecordingLogger> logger_ = std::make_shared<testing::RecordingLogger>();
  // Declared last because members are built in order: the config, logger and runner passed in here
  // have to exist already.
  ComposeManager compose_{config_, logger_, runner_};
};

TEST_F(ComposeAppTest, ExecGetsNoTerminalUnlessAskedFirst) {
  struct Case {
    Words words, argv;
  };
  // -T goes in right after "exec" unless the very next word is -i, -t, -it or -T and more words
  // follow. So {"exec", "-it"} still gets it, having nothing after the option, and so does
  // {"exec", "app", "-it"}, where -it comes after the service and belongs to the command run
  // inside. Other options such as -d do not prevent it, and commands other than exec pass
  // unchanged.
  const std::vector<Case> cases = {
      {{"exec", "app", "sh"}, {"exec", "-T", "app", "sh"}},
      {{"exec", "-it", "app", "sh"}, {"exec", "-it", "app", "sh"}},
      {{"exec", "-t", "mysql", "bash"}, {"exec", "-t", "mysql", "bash"}},
      {{"exec", "-i", "app", "cat"}, {"exec", "-i", "app", "cat"}},
      {{"exec", "-it"}, {"exec", "-T", "-it"}},
      {{"exec", "-d", "app", "sh"}, {"exec", "-T", "-d", "app", "sh"}},
      {{"exec", "app", "-it"}, {"exec", "-T", "app", "-it"}},
      {{"exec", "app"}, {"exec", "-T", "app"}},
      {{"exec"}, {"exec", "-T"}},
      {{"exec", "-T", "mysql", "sh"}, {"exec", "-T", "mysql", "sh"}},
      {{"ps", "-a"}, {"ps", "-a"}},
      {{"logs", "app"}, {"logs", "app"}},
      {{"logs", "app", "-f"}, {"logs", "app", "-f"}},
  };
  for (const auto& c : cases) {
    runner_.reset();
    ASSERT_TRUE(compose_.ExecuteComposeCmd(c.words));
    const auto calls = runner_.calls();
    ASSERT_EQ(calls.size(), 1u);
    // Compared whole, without afterProject(): the working directory holds no compose file here, so
    // no project options are put in front.
    EXPECT_EQ(calls[0].args, c.argv);
    // A pass-through command may be interactive, so it gets the terminal as its input, while a
    // build is given none.
    EXPECT_EQ(calls[0].stdinMode, utils::Input::Terminal);
    EXPECT_EQ(calls[0].stdoutMode, utils::Output::Inherit);
  }
  EXPECT_THAT(messages(), Contains("Executing docker-compose exec -T app sh"));
}

TEST_F(ComposeAppTest, PassThroughFailures) {
  auto empty = compose_.ExecuteComposeCmd({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no command specified");
  EXPECT_TRUE(runner_.calls().empty());

  runner_.results["ps"] = exitedWith(2);
  auto failed = compose_.ExecuteComposeCmd({"ps"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to execute docker-compose command: exit status 2");

  // 130 is success only for a followed log.
  runner_.results["logs"] = exitedWith(130);
  // Without -f the command goes through Run() and an exit status of 130 is a plain failure, unlike
  // in the followed case tested below.
  auto interrupted = compose_.ExecuteComposeCmd({"logs", "app"});
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().message(), "failed to execute docker-compose command: exit status 130");

  // The entry for "ps" still says exit 2, but cannotStart is checked first, so the start failure
  // is what gets reported.
  runner_.cannotStart = true;
  auto missing = compose_.ExecuteComposeCmd({"ps"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "failed to execute docker-compose command: exec: \"docker-compose\": executable file not found in $PATH");
}

TEST_F(ComposeAppTest, FollowedLogEndsAsItsChildDoes) {
  struct Case {
    std::string name;
    utils::ProcessResult result;
    std::string error;  // "" for success
  };
  const std::vector<Case> cases = {
      {"clean end", exitedWith(0), ""},
      {"ended by Ctrl-C", exitedWith(130), ""},
      {"failure", exitedWith(1), "failed to execute docker-compose command: exit status 1"},
      {"killed", killedBy(SIGKILL), "failed to execute docker-compose command: signal: Killed"},
  };
  for (const auto& c : cases) {
    runner_.reset();
    // Has to follow reset(), which clears it; without a result the followed log would wait forever
    // for a child that nobody signals.
    runner_.childResult = c.result;
    auto s = compose_.ExecuteComposeCmd({"logs", "-f", "app"});
    EXPECT_EQ(s ? "" : s.error().message(), c.error) << c.name;
    ASSERT_EQ(runner_.calls().size(), 1u) << c.name;
    EXPECT_EQ(runner_.calls()[0].args, (Words{"logs", "-f", "app"}));
    // A child that ended by itself must not be signalled afterwards.
    EXPECT_TRUE(runner_.lastChild->signals.empty()) << c.name;
  }

  runner_.reset();
  runner_.cannotStart = true;
  auto s = compose_.ExecuteComposeCmd({"logs", "-f"});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("failed to execute docker-compose command: exec:"));
}

TEST_F(ComposeAppTest, InterruptEndsFollowedLogWithSuccessAndStopsTheChild) {
  std::optional<Status> result;
  std::thread command([&] { result = compose_.ExecuteComposeCmd({"logs", "-f", "app"}); });
  // Interrupting only once the child exists makes this test the stopping of a running child, not
  // an interrupt that arrives before the start.
  runner_.startedChild.wait();
  utils::RaiseInterrupt(SIGINT);
  command.join();
  // The other thread wrote result; join() is what makes reading it here sound.
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result) << result->error().message();
  // SIGTERM makes the fake end as killed by a signal, which would otherwise count as a failure.
  // Success therefore shows that the interrupt outranks the child's own status for a followed log.
  EXPECT_EQ(runner_.lastChild->signals, std::vector<int>{SIGTERM});
}

TEST_F(ComposeAppTest, BuildRunsWithoutCacheAndReportsItsFailure) {
  writeProject();
  // The build runs as a started child, so its outcome is set here and not in results.
  runner_.childResult = exitedWith(0);
  ASSERT_TRUE(compose_.BuildApp({"web", "worker"}));
  EXPECT_EQ(runner_.argvs(), (std::vector<Words>{{"build", "--no-cache", "web", "worker"}}));
  // A build takes no input, so it must not be able to read from the terminal.
  EXPECT_EQ(runner_.calls()[0].stdinMode, utils::Input::Null);
  EXPECT_THAT(messages(), Contains("Application built successfully"));

  runner_.childResult = exitedWith(1);
  auto s = compose_.BuildApp({});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to build application: exit status 1");
  const auto lines = logger_->lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& l) {
    return l.level == logger::Level::Error && l.msg == "Build failed: exit status 1";
  }));

  // Without a compose file the build has to fail before anything is run, and the message lists the
  // names that were tried.
  fs::remove("docker-compose.yml");
  runner_.reset();
  auto missing = compose_.BuildApp({});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(),
              HasSubstr("looked for compose.yaml, compose.yml, docker-compose.yaml, docker-compose.yml"));
  EXPECT_TRUE(runner_.calls().empty());
}

TEST_F(ComposeAppTest, InterruptedBuildEndsItsChildAndFails) {
  writeProject();
  std::optional<Status> result;
  std::string printed;
  // Standard output is captured around the call itself, on the thread that makes it, so that
  // printed holds just what the build wrote.
  std::thread command([&] {
    ::testing::internal::CaptureStdout();
    result = compose_.BuildApp({"web"});
    printed = ::testing::internal::GetCapturedStdout();
  });
  runner_.startedChild.wait();
  utils::RaiseInterrupt(SIGINT);
  command.join();

  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  // Unlike a followed log, an interrupted build is a failure, since it left nothing usable. SIGINT
  // is 2, so the message ends in "signal 2".
  EXPECT_EQ(result->error().message(), "build interrupted by signal " + std::to_string(SIGINT));
  // The build was ended and reaped before the call returned.
  EXPECT_EQ(runner_.lastChild->signals, std::vector<int>{SIGTERM});
  EXPECT_EQ(printed, "\nReceived interrupt signal. Stopping build process...\n");
}

// Only the project is asked for: a project of the operator's own carries
// none of the scaffold's files, and every run names the files found.
TEST_F(ComposeAppTest, StartNeedsAProjectAndNamesItsFiles) {
  auto none = compose_.RunApp({"web"});
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(), HasSubstr("no compose file in"));
  EXPECT_TRUE(runner_.calls().empty());

  kv::testsupport::WriteAll("compose.yaml", "services:\n  web:\n    image: nginx\n");
  kv::testsupport::WriteAll("compose.override.yaml", "services:\n  web:\n    ports: [\"80:80\"]\n");
  ASSERT_TRUE(compose_.RunApp({"web"}));
  const std::string work = fs::current_path().string();
  // Here the full argument list matters: "-p work" comes from the directory's name, paths are
  // absolute, and the override file follows the base file because later -f files override earlier
  // ones.
  EXPECT_EQ(runner_.calls().at(0).args,
            (Words{"-p", "work", "--project-directory", work, "-f", work + "/compose.yaml", "-f",
                   work + "/compose.override.yaml", "up", "-d", "web"}));
  fs::remove("compose.yaml");
  fs::remove("compose.override.yaml");

  writeProject();
  // Removes the scaffold's configuration folders and keeps its compose file, to show that a start
  // does not ask for them.
  fs::remove_all("docker");
  runner_.reset();
  ASSERT_TRUE(compose_.RunApp({"web", "db"}));
  EXPECT_EQ(runner_.argvs(), (std::vector<Words>{{"up", "-d", "web", "db"}}));
  EXPECT_THAT(messages(), Contains("Application started successfully"));

  runner_.results["up"] = exitedWith(1);
  auto s = compose_.RunApp({});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to start application: exit status 1");
}

// `app stop` without a project is a failure; the uninstall's stop of a bare
// host is not.
TEST_F(ComposeAppTest, StopWithoutAProjectFailsUnlessAnyWillDo) {
  // The program is present, so the failure below can only come from the missing project.
  composeOnPath(true);
  auto stopped = compose_.StopApp({});
  ASSERT_FALSE(stopped);
  EXPECT_THAT(stopped.error().message(), HasSubstr("looked for compose.yaml"));
  struct Case {
    bool program, project;
    std::string logged;
    std::size_t calls;
  };
  // One condition is taken away at a time. A missing program or a missing project is logged and
  // counts as success with no call made; only with both present does docker-compose run.
  const std::vector<Case> cases = {
      {false, true, "docker-compose not found, skipping application stop", 0},
      {true, false, "No application project to stop: no compose file in", 0},
      {true, true, "Application stopped successfully", 1},
  };
  for (const auto& c : cases) {
    // Clears the project left by the case before, since all cases share one working directory.
    fs::remove("docker-compose.yml");
    runner_.reset();
    if (c.project) writeProject();
    composeOnPath(c.program);
    ASSERT_TRUE(compose_.StopAppIfAny());
    const auto logged = messages();
    // Matched by prefix, because the message about a missing project goes on after these words.
    // The logger is not cleared between cases, so each case needs wording of its own.
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const auto& m) { return m.starts_with(c.logged); }))
        << c.logged;
    EXPECT_EQ(runner_.calls().size(), c.calls) << c.logged;
  }
}

// Named services are stopped with `stop` and `rm -f`, which every compose
// generation takes with names (1.x `down` takes none and only prints its
// help); the whole application with `down`. The first failing child is the
// operation's failure, and nothing runs after it.
TEST_F(ComposeAppTest, StopRunsWhatEveryComposeTakesAndFailsWithItsChild) {
  writeProject();
  composeOnPath(true);
  struct Case {
    const char* name;
    Words services;
    const char* failing;  // first word of the call that exits 1, or nullptr
    std::vector<Words> want;
    std::string error;
  };
  // In "stop fails" the first call exits 1 and `rm` must be absent from the wanted calls. In "rm
  // fails" the `stop` has no entry in results and exits 0, so both calls appear and the second one
  // supplies the error.
  const Case cases[] = {
      {"named", {"web", "db"}, nullptr, {{"stop", "web", "db"}, {"rm", "-f", "web", "db"}}, ""},
      {"all", {}, nullptr, {{"down"}}, ""},
      {"stop fails", {"web"}, "stop", {{"stop", "web"}}, "failed to stop application: exit status 1"},
      {"rm fails", {"web"}, "rm", {{"stop", "web"}, {"rm", "-f", "web"}}, "failed to stop application: exit status 1"},
      {"down fails", {}, "down", {{"down"}}, "failed to stop application: exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner_.reset();
    if (c.failing) runner_.results[c.failing] = exitedWith(1);
    auto stopped = compose_.StopApp(c.services);
    // Comparing the whole list checks the order too: containers have to be stopped before `rm -f`
    // removes them.
    EXPECT_EQ(runner_.argvs(), c.want);
    if (c.error.empty()) {
      EXPECT_TRUE(stopped) << stopped.error().message();
    } else {
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error().message(), c.error);
    }
  }
  EXPECT_THAT(messages(), Contains("Application stopped successfully"));
}

TEST_F(ComposeAppTest, StatusRunsDockerComposePs) {
  writeProject();
  ASSERT_TRUE(compose_.ShowAppStatus({"web", "db"}));
  EXPECT_EQ(runner_.argvs(), (std::vector<Words>{{"ps", "web", "db"}}));
  EXPECT_THAT(messages(), Contains("Checking application status..."));

  // Exit status 1 from `ps` is passed on as an error, under the operation's own wording.
  runner_.results["ps"] = exitedWith(1);
  auto ps = compose_.ShowAppStatus({});
  ASSERT_FALSE(ps);
  EXPECT_EQ(ps.error().message(), "failed to show application status: exit status 1");
}

TEST_F(ComposeAppTest, ProjectNameIsTheFirstDirectoryOfApp) {
  struct Case {
    std::string name;
    Words dirs, files, links;
    std::string want;  // "" when it must fail with `error`
    std::string error;
  };
  // Names compare by byte value: "." sorts before letters, and "Z" (0x5A) before "a" (0x61), so
  // "Zeta" wins over "api". "aaa" and "bbb" are a file and a link, so "zzz" is chosen although it
  // sorts last. "a: b" is refused because a colon and a space would turn the YAML list item into a
  // mapping.
  const std::vector<Case> cases = {
      {"hidden sorts first", {"web", ".cache"}, {}, {}, ".cache", ""},
      {"byte order", {"web", "api", "Zeta"}, {}, {}, "Zeta", ""},
      {"files and links are not directories", {"zzz"}, {"aaa"}, {"bbb"}, "zzz", ""},
      {"no directory", {}, {"README"}, {"link"}, "", "no subdirectory found in app directory"},
      {"bad name", {"a: b"}, {}, {}, "", "project directory name in app/ cannot be written into docker-compose.yml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty app/ and the original text, since the case before may have
    // rewritten the file.
    fs::remove_all("app");
    kv::testsupport::WriteAll("docker-compose.yml", kComposeText);
    fs::create_directories("app");
    for (const auto& d : c.dirs) fs::create_directories("app/" + d);
    for (const auto& f : c.files) kv::testsupport::WriteAll("app/" + f, "x");
    // The links lead to a real directory, so a check that followed them would wrongly accept "bbb"
    // or "link".
    fs::create_directories(root_ + "/elsewhere");
    for (const auto& l : c.links) fs::create_directory_symlink(root_ + "/elsewhere", "app/" + l);

    auto s = compose_.UpdateProjectName();
    if (c.want.empty()) {
      ASSERT_FALSE(s);
      EXPECT_THAT(s.error().message(), HasSubstr(c.error));
      // A refused rewrite must leave the file exactly as it was.
      EXPECT_EQ(kv::testsupport::ReadAll("docker-compose.yml"), kComposeText);
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    std::string want = kComposeText;
    want = std::regex_replace(want, std::regex("PROJECT_NAME=project-demo"), "PROJECT_NAME=" + c.want);
    // Both services get the new name and keep their own indentation, but the comment after the old
    // value goes with it. The commented-out PROJECT_NAME line at the end matches neither pattern
    // and has to survive.
    want = std::regex_replace(want, std::regex("PROJECT_NAME=old # second service, other indentation"),
                              "PROJECT_NAME=" + c.want);
    EXPECT_EQ(kv::testsupport::ReadAll("docker-compose.yml"), want);
    EXPECT_THAT(messages(), Contains("Updated PROJECT_NAME to: " + c.want));
  }
}

// Only the scaffold names its project in its file: a project of the
// operator's own is built as it is, without an app/ folder.
TEST_F(ComposeAppTest, ProjectNameNeedsAProjectAndOnlyTheScaffoldAnApp) {
  auto noCompose = compose_.UpdateProjectName();
  ASSERT_FALSE(noCompose);
  EXPECT_THAT(noCompose.error().message(), HasSubstr("no compose file in"));

  const std::string own = "services:\n  web:\n    build: .\n";
  kv::testsupport::WriteAll("compose.yaml", own);
  // Succeeds although there is no app/ folder, and the file must come out unchanged.
  ASSERT_TRUE(compose_.UpdateProjectName());
  EXPECT_EQ(kv::testsupport::ReadAll("compose.yaml"), own);
  fs::remove("compose.yaml");

  kv::testsupport::WriteAll("docker-compose.yml", kComposeText);
  auto noApp = compose_.UpdateProjectName();
  ASSERT_FALSE(noApp);
  EXPECT_EQ(noApp.error().message(), "app directory does not exist");
  EXPECT_EQ(kv::testsupport::ReadAll("docker-compose.yml"), kComposeText);
}

TEST_F(ComposeAppTest, PasswordRewriteFillsBothSlotsWithAFreshSecret) {
  kv::testsupport::WriteAll("docker-compose.yml", kComposeText);
  // As an older version left it: readable by every local user.
  ASSERT_EQ(::chmod("docker-compose.yml", 0644), 0);
  // Both patterns pin the indentation, the quotes and the line ends as well as the 16 letters and
  // digits, so a rewrite that disturbed the layout would not match.
  const std::regex root(R"re(\n      MYSQL_ROOT_PASSWORD: "([A-Za-z0-9]{16})"\n)re");
  const std::regex app(R"re(\n      - DB_PASSWORD="([A-Za-z0-9]{16})"\n)re");

  std::set<std::string> seen;
  for (int run = 0; run < 20; ++run) {
    const ino_t before = inodeOf("docker-compose.yml");
    ASSERT_TRUE(compose_.UpdateMySQLPassword());
    const std::string text = kv::testsupport::ReadAll("docker-compose.yml");
    std::smatch r, a;
    ASSERT_TRUE(std::regex_search(text, r, root)) << text;
    ASSERT_TRUE(std::regex_search(text, a, app)) << text;
    // The sample application logs in as root, so its password and the server's root password have
    // to be the same.
    EXPECT_EQ(r[1].str(), a[1].str());
    seen.insert(r[1].str());

    // Everything else is kept byte for byte.
    std::string rest = std::regex_replace(text, std::regex("[A-Za-z0-9]{16}"), "initial");
    // Putting "initial" back for each 16-character run must give the original text. This works
    // only while kComposeText itself has no run of 16 or more letters and digits, so keep that in
    // mind when editing it.
    EXPECT_EQ(rest, kComposeText);
    // Replaced through a rename, readable by its owner only (it holds the
    // password).
    EXPECT_NE(inodeOf("docker-compose.yml"), before);
    EXPECT_EQ(kv::testsupport::ModeOf("docker-compose.yml"), 0600u);
    // The new password must not show up in any log message; the log may name the setting but not
    // its value.
    for (const auto& line : messages()) EXPECT_THAT(line, Not(HasSubstr(r[1].str())));
  }
  // A set drops duplicates, so 20 entries after 20 rounds mean that no password came twice.
  EXPECT_EQ(seen.size(), 20u) << "passwords repeat";
  EXPECT_THAT(messages(), Contains(HasSubstr("DB_PASSWORD")));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(".")) left.push_back(e.path().filename());
  // The listing must hold the compose file alone, so any temporary file used for the replacement
  // has to be gone.
  EXPECT_EQ(left, Words{"docker-compose.yml"}) << "temporary file left behind";
}

TEST_F(ComposeAppTest, RewriteKeepsALinkedComposeFileLinked) {
  fs::create_directories("shared");
  kv::testsupport::WriteAll("shared/compose.yml", kComposeText);
  fs::create_symlink("shared/compose.yml", "docker-compose.yml");
  fs::create_directories("app/web");
  ASSERT_TRUE(compose_.UpdateProjectName());
  // A rename onto the link's own path would put a plain file in its place and leave the shared
  // file stale, so the link has to be resolved before the file is replaced.
  EXPECT_TRUE(fs::is_symlink("docker-compose.yml"));
  EXPECT_THAT(kv::testsupport::ReadAll("shared/compose.yml"), HasSubstr("        - PROJECT_NAME=web\n"));
}

TEST_F(ComposeAppTest, PasswordRewriteRefusesProjectsNotTheScaffold) {
  const std::string own = "services:\n  web:\n    image: busybox\n";
  kv::testsupport::WriteAll("docker-compose.yml", own);
  auto other = compose_.UpdateMySQLPassword();
  ASSERT_FALSE(other);
  // The file has no slot for the password, so the rewrite must refuse and leave it untouched
  // instead of adding a line.
  EXPECT_THAT(other.error().message(), HasSubstr("has no MYSQL_ROOT_PASSWORD line"));
  EXPECT_EQ(kv::testsupport::ReadAll("docker-compose.yml"), own);

  fs::remove("docker-compose.yml");
  auto s = compose_.UpdateMySQLPassword();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("no compose file in"));
  // The failed rewrite must not create the file it was looking for.
  EXPECT_FALSE(fs::exists("docker-compose.yml"));
}

}  // namespace
}  // namespace kv::core

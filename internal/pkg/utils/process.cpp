#include "internal/pkg/utils/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "internal/pkg/utils/children.hpp"
#include "internal/pkg/utils/fd.hpp"

extern char** environ;

namespace kv::utils {
namespace {

std::vector<std::string> buildEnvironment(const Command& cmd) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool overridden = false;
    for (const auto& [k, v] : cmd.extraEnv) {
      if (entry.size() > k.size() && entry.substr(0, k.size()) == k && entry[k.size()] == '=') {
        overridden = true;
        break;
      }
    }
    if (!overridden) env.emplace_back(entry);
  }
  for (const auto& [k, v] : cmd.extraEnv) env.push_back(k + "=" + v);
  return env;
}

class SpawnedChild final : public Child {
 public:
  SpawnedChild(pid_t pid, Fd in, Fd out, Fd err, std::string input)
      : pid_(pid), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)), input_(std::move(input)) {}

  // A child nobody waited for is ended, not waited for: its owner has given
  // up on it (an error path, an interrupt), and it must not outlive the tool
  // or block this destructor.
  ~SpawnedChild() override {
    if (!waited_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      ChildReaped(pid_);
    }
  }

  int Pid() const override { return pid_; }

  void Kill(int sig) override {
    if (!waited_) ::kill(pid_, sig);
  }

  Result<ProcessResult> Wait() override {
    ProcessResult result;
    pump(result);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return std::unexpected(errnoError("wait"));
    }
    waited_ = true;
    ChildReaped(pid_);
    if (WIFEXITED(status)) {
      result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.termSignal = WTERMSIG(status);
    }
    return result;
  }

 private:
  // Feeds standard input and drains the captured streams together, so a
  // child that fills one pipe while we wait on another never deadlocks.
  void pump(ProcessResult& result) {
    size_t written = 0;
    if (in_.get() >= 0 && input_.empty()) in_.reset();
    char buf[65536];
    while (in_.get() >= 0 || out_.get() >= 0 || err_.get() >= 0) {
      pollfd fds[3];
      int n = 0;
      int inIdx = -1, outIdx = -1, errIdx = -1;
      if (in_.get() >= 0) {
        inIdx = n;
        fds[n++] = {in_.get(), POLLOUT, 0};
      }
      if (out_.get() >= 0) {
        outIdx = n;
        fds[n++] = {out_.get(), POLLIN, 0};
      }
      if (err_.get() >= 0) {
        errIdx = n;
        fds[n++] = {err_.get(), POLLIN, 0};
      }
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (inIdx >= 0 && fds[inIdx].revents) {
        ssize_t w = ::write(in_.get(), input_.data() + written, input_.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EINTR && errno != EAGAIN) in_.reset();
        if (written >= input_.size()) in_.reset();
      }
      auto drain = [&](int idx, Fd& fd, std::string& sink) {
        if (idx < 0 || !fds[idx].revents) return;
        ssize_t r = ::read(fd.get(), buf, sizeof buf);
        if (r > 0) {
          sink.append(buf, static_cast<size_t>(r));
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          fd.reset();
        }
      };
      drain(outIdx, out_, result.out);
      drain(errIdx, err_, result.err);
    }
    // Don't keep a secret around longer than needed.
    std::fill(input_.begin(), input_.end(), '\0');
  }

  pid_t pid_;
  Fd in_, out_, err_;
  std::string input_;
  std::atomic<bool> waited_{false};
};

class PosixRunner final : public ProcessRunner {
 public:
  Result<ProcessResult> Run(const Command& cmd) override {
    KV_ASSIGN_OR_RETURN(auto child, Start(cmd));
    return child->Wait();
  }

  Result<std::unique_ptr<Child>> Start(const Command& cmd) override {
    if (!MayStartChild()) return failf("%s not started: the tool is stopping after an interrupt", cmd.program);
    std::string path = LookPath(cmd.program);
    if (path.empty()) {
      return failf("exec: \"%s\": executable file not found in $PATH", cmd.program);
    }
    // posix_spawn's set-up calls fail only for want of memory or a bad
    // descriptor, but a child started without its redirections would read the
    // terminal or write where it must not: each one is checked.
    auto spawnSetup = [&path](int rc, const char* what) -> Status {
      if (rc != 0) return failf("fork/exec %s: setting up %s: %s", path, what, errnoText(rc));
      return {};
    };

    posix_spawn_file_actions_t actions;
    KV_TRY(spawnSetup(posix_spawn_file_actions_init(&actions), "file actions"));
    posix_spawnattr_t attr;
    if (int rc = posix_spawnattr_init(&attr); rc != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return failf("fork/exec %s: spawn attributes: %s", path, errnoText(rc));
    }
    struct Cleanup {
      posix_spawn_file_actions_t* a;
      posix_spawnattr_t* t;
      ~Cleanup() {
        posix_spawn_file_actions_destroy(a);
        posix_spawnattr_destroy(t);
      }
    } cleanup{&actions, &attr};

    // Children get default dispositions and an empty mask: the tool blocks
    // SIGINT/SIGTERM for its own watcher, and exec would pass that on.
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGQUIT);
    KV_TRY(spawnSetup(posix_spawnattr_setsigmask(&attr, &empty), "signal mask"));
    KV_TRY(spawnSetup(posix_spawnattr_setsigdefault(&attr, &defaults), "signal defaults"));
    KV_TRY(spawnSetup(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF), "flags"));

    Fd inParent, outParent, errParent;
    Fd inChild, outChild, errChild;

    auto makePipe = [](Fd& readEnd, Fd& writeEnd) -> Status {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(errnoError("pipe"));
      readEnd.reset(p[0]);
      writeEnd.reset(p[1]);
      return {};
    };

    switch (cmd.stdinMode) {
      case Input::Null:
        KV_TRY(spawnSetup(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0), "stdin"));
        break;
      case Input::Text:
        KV_TRY(makePipe(inChild, inParent));
        KV_TRY(spawnSetup(posix_spawn_file_actions_adddup2(&actions, inChild.get(), 0), "stdin"));
        break;
      case Input::Terminal:
        break;
      case Input::Fd:
        KV_TRY(spawnSetup(posix_spawn_file_actions_adddup2(&actions, cmd.stdinFd, 0), "stdin"));
        break;
    }

    auto setupOut = [&](Output mode, int target, Fd& parent, Fd& child) -> Status {
      switch (mode) {
        case Output::Inherit:
          return {};
        case Output::Discard:
          return spawnSetup(posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0), "output");
        case Output::Capture:
          KV_TRY(makePipe(parent, child));
          return spawnSetup(posix_spawn_file_actions_adddup2(&actions, child.get(), target), "output");
        case Output::Merge:
          return spawnSetup(posix_spawn_file_actions_adddup2(&actions, 1, 2), "output");
        case Output::Fd:
          if (target != 1) return failf("fork/exec %s: only standard output goes to a caller's descriptor", path);
          return spawnSetup(posix_spawn_file_actions_adddup2(&actions, cmd.stdoutFd, target), "output");
      }
      return {};
    };
    KV_TRY(setupOut(cmd.stdoutMode == Output::Merge ? Output::Inherit : cmd.stdoutMode, 1, outParent, outChild));
    KV_TRY(setupOut(cmd.stderrMode, 2, errParent, errChild));

    if (!cmd.workDir.empty()) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 29))
      KV_TRY(spawnSetup(posix_spawn_file_actions_addchdir_np(&actions, cmd.workDir.c_str()), "working directory"));
#else
      return fail("changing the working directory of a child is not supported");
#endif
    }

    std::vector<std::string> argvStore;
    argvStore.reserve(cmd.args.size() + 1);
    argvStore.push_back(cmd.program);
    argvStore.insert(argvStore.end(), cmd.args.begin(), cmd.args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore = buildEnvironment(cmd);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
    if (rc != 0) {
      return failf("fork/exec %s: %s", path, errnoText(rc));
    }
    if (!AdmitChild(pid)) {
      ::kill(pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return failf("%s not started: the tool is stopping after an interrupt", cmd.program);
    }
    // Only the parent's ends stay open here.
    inChild.reset();
    outChild.reset();
    errChild.reset();
    if (inParent.get() >= 0) ::fcntl(inParent.get(), F_SETFL, O_NONBLOCK);
    return std::make_unique<SpawnedChild>(pid, std::move(inParent), std::move(outParent), std::move(errParent),
                                          cmd.stdinMode == Input::Text ? cmd.stdinText : std::string());
  }
};

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::string ProcessResult::StatusText() const {
  if (termSignal != 0) return std::string("signal: ") + ::strsignal(termSignal);
  return "exit status " + std::to_string(exitCode);
}

ProcessRunner& DefaultRunner() {
  static PosixRunner runner;
  return runner;
}

Status RunChecked(ProcessRunner& runner, const Command& cmd) {
  KV_ASSIGN_OR_RETURN(ProcessResult r, runner.Run(cmd));
  if (!r.Ok()) return fail(r.StatusText());
  return {};
}

std::string LookPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return isExecutableFile(name) ? name : "";
  const char* pathEnv = std::getenv("PATH");
  std::string_view paths = pathEnv ? pathEnv : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= paths.size()) {
    size_t end = paths.find(':', start);
    if (end == std::string_view::npos) end = paths.size();
    std::string dir(paths.substr(start, end - start));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return "";
}

void EnsureOnPath(const std::vector<std::string>& folders) {
  const char* current = std::getenv("PATH");
  std::string path = current ? current : "";
  for (const auto& folder : folders) {
    if (folder.empty()) continue;
    bool present = false;
    std::stringstream entries(path);
    for (std::string entry; std::getline(entries, entry, ':');) present = present || entry == folder;
    if (!present) path += (path.empty() ? "" : ":") + folder;
  }
  ::setenv("PATH", path.c_str(), 1);
}

Status ExecuteCommand(const std::string& name, const std::vector<std::string>& args) {
  return ExecuteCommand(DefaultRunner(), name, args);
}

Status ExecuteCommand(ProcessRunner& runner, const std::string& name, const std::vector<std::string>& args) {
  Command cmd{.program = name, .args = args};
  return RunChecked(runner, cmd);
}

bool IsRoot() { return ::geteuid() == 0; }

}  // namespace kv::utils

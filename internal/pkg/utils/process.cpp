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
#include <optional>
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

// What a child's pipes carry besides captured text: its input when it comes
// from a source, and where its output goes when it goes to a sink.
struct Streams {
  std::string text;  // Input::Text
  InputSource source;
  OutputSink sink;
};

class SpawnedChild final : public Child {
 public:
  SpawnedChild(pid_t pid, Fd in, Fd out, Fd err, Streams streams)
      : pid_(pid), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)), streams_(std::move(streams)) {}

  // A child nobody waited for is ended, not waited for: its owner has given
  // up on it (an error path, an interrupt), and it must not outlive the tool
  // or block this destructor.
  ~SpawnedChild() override {
    if (!waited_) reap(SIGKILL);
  }

  int Pid() const override { return pid_; }

  void Kill(int sig) override {
    if (!waited_) ::kill(pid_, sig);
  }

  Result<ProcessResult> Wait() override {
    ProcessResult result;
    pump(result);
    // The stream broke on our side: the child must not take what it got for
    // the whole of it (a restore would commit half a dump).
    const int status = reap(streamError_ ? SIGKILL : 0);
    if (status < 0) return std::unexpected(errnoError("wait"));
    if (streamError_) return std::unexpected(*streamError_);
    if (WIFEXITED(status)) {
      result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.termSignal = WTERMSIG(status);
    }
    return result;
  }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;

  // Sends `sig` first unless it is 0, then waits: the wait status, or -1.
  int reap(int sig) {
    if (sig != 0) ::kill(pid_, sig);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    waited_ = true;
    ChildReaped(pid_);
    return status;
  }

  // Feeds standard input and drains the output streams together, so a
  // child that fills one pipe while we wait on another never deadlocks.
  void pump(ProcessResult& result) {
    if (in_.get() >= 0 && !streams_.source && streams_.text.empty()) in_.reset();
    while ((in_.get() >= 0 || out_.get() >= 0 || err_.get() >= 0) && !streamError_) {
      pollfd fds[3];
      int n = 0;
      auto watch = [&](Fd& fd, short events) {
        if (fd.get() < 0) return -1;
        fds[n] = {fd.get(), events, 0};
        return n++;
      };
      const int inIdx = watch(in_, POLLOUT), outIdx = watch(out_, POLLIN), errIdx = watch(err_, POLLIN);
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (inIdx >= 0 && fds[inIdx].revents) feed();
      if (outIdx >= 0 && fds[outIdx].revents) drain(out_, result.out, streams_.sink);
      if (errIdx >= 0 && fds[errIdx].revents) drain(err_, result.err, nullptr);
    }
    // Don't keep a secret around longer than needed.
    std::fill(streams_.text.begin(), streams_.text.end(), '\0');
  }

  // The bytes still to write: the rest of the text, or of the source's piece
  // (asking the source for the next one when the last is written).
  std::string_view pendingInput() {
    if (!streams_.source) return std::string_view(streams_.text).substr(written_);
    if (written_ == chunkLen_) {
      if (!chunk_) chunk_ = std::make_unique_for_overwrite<char[]>(kChunk);
      auto n = streams_.source(chunk_.get(), kChunk);
      if (!n) streamError_ = n.error();
      written_ = 0;
      chunkLen_ = n ? *n : 0;
    }
    return std::string_view(chunk_.get() + written_, chunkLen_ - written_);
  }

  void feed() {
    const std::string_view data = pendingInput();
    // A failed source leaves the pipe open: Wait ends the child before it
    // could read an end of file.
    if (streamError_) return;
    if (data.empty()) {
      in_.reset();  // the end of input: the child reads end of file
      return;
    }
    const ssize_t w = ::write(in_.get(), data.data(), data.size());
    if (w > 0) written_ += static_cast<std::size_t>(w);
    // EPIPE: the child closed its input; its exit status tells the rest.
    if (w < 0 && errno != EINTR && errno != EAGAIN) in_.reset();
    if (!streams_.source && written_ >= streams_.text.size()) in_.reset();
  }

  void drain(Fd& fd, std::string& captured, const OutputSink& sink) {
    char buf[kChunk];
    const ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r > 0) {
      if (!sink) {
        captured.append(buf, static_cast<std::size_t>(r));
      } else if (Status s = sink(std::string_view(buf, static_cast<std::size_t>(r))); !s) {
        streamError_ = s.error();
      }
    } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
      fd.reset();
    }
  }

  pid_t pid_;
  Fd in_, out_, err_;
  Streams streams_;
  std::size_t written_ = 0;
  std::unique_ptr<char[]> chunk_;
  std::size_t chunkLen_ = 0;
  std::optional<Error> streamError_;
  std::atomic<bool> waited_{false};
};

class PosixRunner final : public ProcessRunner {
 public:
  Result<ProcessResult> Run(const Command& cmd) override {
    KV_ASSIGN_OR_RETURN(auto child, Start(cmd));
    return child->Wait();
  }

  Result<std::unique_ptr<Child>> Start(const Command& cmd) override {
    if (cmd.stderrMode == Output::Sink || (cmd.stdoutMode == Output::Sink && !cmd.stdoutSink) ||
        (cmd.stdinMode == Input::Source && !cmd.stdinSource)) {
      return failf("%s not started: a source or sink is missing, or a sink is set for standard error", cmd.program);
    }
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
      case Input::Source:
        KV_TRY(makePipe(inChild, inParent));
        KV_TRY(spawnSetup(posix_spawn_file_actions_adddup2(&actions, inChild.get(), 0), "stdin"));
        break;
      case Input::Terminal:
        break;
    }

    auto setupOut = [&](Output mode, int target, Fd& parent, Fd& child) -> Status {
      switch (mode) {
        case Output::Inherit:
          return {};
        case Output::Discard:
          return spawnSetup(posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0), "output");
        case Output::Capture:
        case Output::Sink:
          KV_TRY(makePipe(parent, child));
          return spawnSetup(posix_spawn_file_actions_adddup2(&actions, child.get(), target), "output");
        case Output::Merge:
          return spawnSetup(posix_spawn_file_actions_adddup2(&actions, 1, 2), "output");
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
    Streams streams{.text = cmd.stdinMode == Input::Text ? cmd.stdinText : std::string(),
                    .source = cmd.stdinMode == Input::Source ? cmd.stdinSource : nullptr,
                    .sink = cmd.stdoutMode == Output::Sink ? cmd.stdoutSink : nullptr};
    return std::make_unique<SpawnedChild>(pid, std::move(inParent), std::move(outParent), std::move(errParent),
                                          std::move(streams));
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

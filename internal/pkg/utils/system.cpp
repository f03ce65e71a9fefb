#include "internal/pkg/utils/system.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <atomic>

#include "internal/pkg/utils/children.hpp"

extern char** environ;

namespace kv::utils {
namespace {

// Closes a descriptor on scope exit.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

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

  int pid() const override { return pid_; }

  void kill(int sig) override {
    if (!waited_) ::kill(pid_, sig);
  }

  Result<ProcessResult> wait() override {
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
  Result<ProcessResult> run(const Command& cmd) override {
    KV_ASSIGN_OR_RETURN(auto child, start(cmd));
    return child->wait();
  }

  Result<std::unique_ptr<Child>> start(const Command& cmd) override {
    if (!MayStartChild()) return failf("%s not started: the tool is stopping after an interrupt", cmd.program);
    std::string path = lookPath(cmd.program);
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

// A folder, FIFO or device where a file is expected: named, not read.
Result<struct stat> requireRegular(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errnoError("stat " + path));
  if (!S_ISREG(st.st_mode)) return failf("%s is not a regular file", path);
  return st;
}

Status closeAndRename(Fd& fd, const std::string& tmp, const std::string& path) {
  if (::fsync(fd.get()) != 0) {
    Error e = errnoError("failed to flush " + tmp);
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  if (::close(fd.release()) != 0) {
    Error e = errnoError("failed to close " + tmp);
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = errnoError("failed to rename " + tmp + " to " + path);
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  return SyncFolderOf(path);
}

Result<std::pair<Fd, std::string>> openTemp(const std::string& path) {
  std::filesystem::path p(path);
  std::string dir = p.parent_path().empty() ? "." : p.parent_path().string();
  std::string tmpl = dir + "/." + p.filename().string() + ".tmp-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errnoError("failed to create temporary file in " + dir));
  return std::make_pair(Fd(fd), std::string(buf.data()));
}

unsigned effectiveMode(const std::string& path, unsigned mode, bool keepMode) {
  struct stat st {};
  if (keepMode && ::stat(path.c_str(), &st) == 0) return st.st_mode & 07777;
  return mode;
}

}  // namespace

std::string ProcessResult::statusText() const {
  if (termSignal != 0) return std::string("signal: ") + ::strsignal(termSignal);
  return "exit status " + std::to_string(exitCode);
}

ProcessRunner& defaultRunner() {
  static PosixRunner runner;
  return runner;
}

Status runChecked(ProcessRunner& runner, const Command& cmd) {
  KV_ASSIGN_OR_RETURN(ProcessResult r, runner.run(cmd));
  if (!r.ok()) return fail(r.statusText());
  return {};
}

std::string lookPath(const std::string& name) {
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
  return ExecuteCommand(defaultRunner(), name, args);
}

Status ExecuteCommand(ProcessRunner& runner, const std::string& name, const std::vector<std::string>& args) {
  Command cmd{.program = name, .args = args};
  return runChecked(runner, cmd);
}

bool IsRoot() { return ::geteuid() == 0; }

bool CheckPortAvailable(int port) {
  if (port < 0 || port > 65535) return false;
  // ":port" listens on every interface; a dual-stack socket covers v4 and v6.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  Fd sock(fd);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    addr.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) return false;
  return ::listen(fd, 1) == 0;
}

Status ValidatePath(const std::string& path, bool checkWritable) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return fail("path does not exist");
    return std::unexpected(errnoError("failed to check path"));
  }
  if (checkWritable && (st.st_mode & 0200) == 0) return fail("path is not writable");
  return {};
}

Status CopyFile(const std::string& src, const std::string& dst) {
  std::ifstream in(src, std::ios::binary);
  if (!in) return std::unexpected(errnoError("failed to open source file"));
  int fd = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errnoError("failed to create destination file"));
  Fd out(fd);
  char buf[1 << 16];
  while (in) {
    in.read(buf, sizeof buf);
    std::streamsize n = in.gcount();
    const char* p = buf;
    while (n > 0) {
      ssize_t w = ::write(out.get(), p, static_cast<size_t>(n));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errnoError("failed to copy file contents"));
      }
      p += w;
      n -= w;
    }
  }
  if (in.bad()) return fail("failed to copy file contents: read error");
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode, bool keepMode) {
  unsigned finalMode = effectiveMode(path, mode, keepMode);
  KV_ASSIGN_OR_RETURN(auto tmp, openTemp(path));
  auto& [fd, tmpPath] = tmp;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd.get(), data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      Error e = errnoError("failed to write " + tmpPath);
      ::unlink(tmpPath.c_str());
      return std::unexpected(e);
    }
    off += static_cast<size_t>(w);
  }
  if (::fchmod(fd.get(), finalMode) != 0) {
    Error e = errnoError("failed to set mode of " + tmpPath);
    ::unlink(tmpPath.c_str());
    return std::unexpected(e);
  }
  return closeAndRename(fd, tmpPath, path);
}

Status CopyFileAtomic(const std::string& src, const std::string& dst, unsigned mode) {
  // Without blocking on a FIFO: what is copied must be a regular file.
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (in.get() < 0) return std::unexpected(errnoError("failed to open source file"));
  KV_TRY(requireRegular(in.get(), src));
  KV_ASSIGN_OR_RETURN(auto tmp, openTemp(dst));
  auto& [fd, tmpPath] = tmp;
  char buf[1 << 16];
  for (;;) {
    ssize_t r = ::read(in.get(), buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      Error e = errnoError("failed to copy file contents");
      ::unlink(tmpPath.c_str());
      return std::unexpected(e);
    }
    if (r == 0) break;
    ssize_t off = 0;
    while (off < r) {
      ssize_t w = ::write(fd.get(), buf + off, static_cast<size_t>(r - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        Error e = errnoError("failed to copy file contents");
        ::unlink(tmpPath.c_str());
        return std::unexpected(e);
      }
      off += w;
    }
  }
  if (::fchmod(fd.get(), mode) != 0) {
    Error e = errnoError("failed to set permissions");
    ::unlink(tmpPath.c_str());
    return std::unexpected(e);
  }
  return closeAndRename(fd, tmpPath, dst);
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(errnoError("open " + path));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(errnoError("read " + path));
  return data;
}

Status RequireRegularFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(errnoError("open " + path));
  KV_TRY(requireRegular(fd.get(), path));
  return {};
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(errnoError("open " + path));
  KV_ASSIGN_OR_RETURN(const struct stat st, requireRegular(fd.get(), path));
  if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) {
    return failf("%s is larger than %d bytes", path, maxBytes);
  }
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errnoError("read " + path));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The file may grow after the size check.
    if (data.size() > maxBytes) return failf("%s is larger than %d bytes", path, maxBytes);
  }
  return data;
}

Status SyncFolderOf(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  const std::string dir = parent.empty() ? "." : parent.string();
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return std::unexpected(errnoError("failed to flush folder " + dir));
  return {};
}

}  // namespace kv::utils

/*
 * Runs the helpers that pick a package manager, run child processes, copy and replace files and
 * probe a TCP port against real programs, files and sockets. TempDir gives a test its own folder,
 * and ScopedPath points PATH at such a folder so that the test decides which programs can be
 * found. The process tests feed a child from a text or a source and take its output by capture or
 * through a sink. PATH and the handling of SIGPIPE belong to the whole process: PATH is put back
 * at the end of a scope, while SIGPIPE stays ignored once the streaming test has run.
 */
#include "internal/pkg/utils/files.hpp"
#include "internal/pkg/utils/port_holder.hpp"
#include "internal/pkg/utils/process.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/pkg/utils/package.hpp"

namespace fs = std::filesystem;
using namespace kv::utils;

namespace {

// Owns a new folder and deletes it with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable string and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "kv-utils-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The mode is set explicitly after writing, so the umask has no say in it. The default is 0600,
// without an execute bit, which the plain dnf file further down relies on.
void writeFile(const fs::path& p, const std::string& text,
               fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream(p) << text;
  fs::permissions(p, perms);
}

void makeExecutable(const fs::path& p) { writeFile(p, "#!/bin/sh\nexit 0\n", fs::perms::owner_all); }

class ScopedPath {
 public:
  // The old value is copied before setenv runs, as the pointer from getenv may not survive the
  // change. An unset PATH is remembered as empty and comes back as an empty string.
  explicit ScopedPath(const std::string& value) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

}  // namespace

TEST(DetectPackageManager, PicksFirstOfAptDnfYumPacman) {
  // The names are listed out of order of preference, such as yum before dnf, so the order in which
  // the files are created cannot explain the result. With no manager present the answer is apt-get
  // as well.
  struct Case {
    std::vector<std::string> present;
    std::string want;
  } cases[] = {
      {{}, "apt-get"},
      {{"pacman"}, "pacman"},
      {{"yum", "dnf"}, "dnf"},
      {{"dnf", "apt-get"}, "apt-get"},
      {{"yum", "pacman"}, "yum"},
  };
  for (const auto& c : cases) {
    TempDir bin;
    for (const auto& name : c.present) makeExecutable(bin / name);
    // Declared after bin, so PATH is restored before the folder it names is deleted.
    ScopedPath path(bin.path().string());
    PackageManager pm = DetectPackageManager();
    EXPECT_EQ(pm.Name, c.want) << "with " << c.present.size() << " managers present";
  }
  // Non-executable files don't count.
  TempDir bin;
  // Were this file counted, the answer would be dnf; apt-get is the fallback for an empty folder.
  writeFile(bin / "dnf", "");
  ScopedPath path(bin.path().string());
  EXPECT_EQ(DetectPackageManager().Name, "apt-get");
}

TEST(DetectPackageManager, RecordsHoldTheirArgumentLists) {
  TempDir bin;
  makeExecutable(bin / "pacman");
  ScopedPath path(bin.path().string());
  PackageManager pm = DetectPackageManager();
  // The lists hold arguments alone; the program to run is in Name.
  EXPECT_EQ(pm.Install, (std::vector<std::string>{"-S", "--noconfirm"}));
  EXPECT_EQ(pm.Remove, (std::vector<std::string>{"-R", "--noconfirm"}));
  EXPECT_EQ(pm.Update, (std::vector<std::string>{"-Syu", "--noconfirm"}));
}

TEST(ExecuteCommand, ReportsExitStatusAndMissingProgram) {
  auto ok = ExecuteCommand("sh", {"-c", "exit 0"});
  EXPECT_TRUE(ok);
  // ExecuteCommand turns a non-zero exit into an error. DefaultRunner().Run instead returns a
  // result whose Ok() is false, as the signal test below shows.
  auto failed = ExecuteCommand("sh", {"-c", "exit 100"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 100");
  auto missing = ExecuteCommand("kv-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec: \"kv-no-such-program\": executable file not found in $PATH");
}

TEST(ProcessRunner, CapturesMergesAndFeedsStandardInput) {
  auto& runner = DefaultRunner();
  auto r = runner.Run({.program = "sh",
                       .args = {"-c", "echo out; echo err >&2"},
                       .stdoutMode = Output::Capture,
                       .stderrMode = Output::Capture});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");

  auto merged = runner.Run({.program = "sh",
                            .args = {"-c", "echo out; echo err >&2"},
                            .stdoutMode = Output::Capture,
                            .stderrMode = Output::Merge});
  ASSERT_TRUE(merged);
  // Merge has to keep the order in which the child wrote, which two separate captures could not
  // show.
  EXPECT_EQ(merged->out, "out\nerr\n");

  // A large input and output at once must not deadlock on full pipes.
  std::string big(1 << 20, 'x');
  // The text is 1 MiB, against a default Linux pipe of 64 KiB. cat stops reading once its output
  // pipe is full, so Run has to feed and drain at the same time.
  auto echoed =
      runner.Run({.program = "cat", .stdinMode = Input::Text, .stdinText = big, .stdoutMode = Output::Capture});
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->out.size(), big.size());

  // Standard input defaults to /dev/null: a reader ends at once.
  auto nullIn = runner.Run({.program = "cat", .stdoutMode = Output::Capture});
  ASSERT_TRUE(nullIn);
  EXPECT_EQ(nullIn->out, "");
  EXPECT_TRUE(nullIn->Ok());
}

// A source that counts bytes out in pieces of 1000, `limit` in all.
InputSource countingSource(std::size_t limit, std::size_t* given) {
  // The byte at position p is 'a' + p % 26, so a reader can check any part of the stream by its
  // position. The count lives with the caller, must outlive the source and must be reset before a
  // new stream.
  return [limit, given](char* buf, std::size_t size) -> kv::Result<std::size_t> {
    // The last term caps the final piece: of 8388608 bytes, 608 remain after 8388 pieces of 1000.
    // At the limit n is 0, which means end of input.
    const std::size_t n = std::min({size, std::size_t{1000}, limit - *given});
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<char>('a' + (*given + i) % 26);
    *given += n;
    return n;
  };
}

TEST(ProcessRunner, StreamsInputFromASourceAndOutputToASinkPieceByPiece) {
  // The tool ignores SIGPIPE; so must this test, for the child that stops reading.
  ::signal(SIGPIPE, SIG_IGN);
  constexpr std::size_t kTotal = 8 << 20;
  std::size_t given = 0, pieces = 0, largest = 0;
  std::string got;
  auto r = DefaultRunner().Run({.program = "sh",
                                .args = {"-c", "cat; echo done >&2"},
                                .stdinMode = Input::Source,
                                .stdoutMode = Output::Sink,
                                .stderrMode = Output::Capture,
                                .stdinSource = countingSource(kTotal, &given),
                                .stdoutSink = [&](std::string_view piece) -> kv::Status {
                                  ++pieces;
                                  largest = std::max(largest, piece.size());
                                  got.append(piece);
                                  return {};
                                }});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Ok());
  EXPECT_EQ(r->err, "done\n");
  // The sink took the output, so nothing is gathered in out.
  EXPECT_EQ(r->out, "");
  ASSERT_EQ(got.size(), kTotal);
  std::string tail;
  // kTotal - 3 is 8388605, which leaves 17 when divided by 26, so the stream has to end in "rst".
  for (std::size_t at = kTotal - 3; at < kTotal; ++at) tail += static_cast<char>('a' + at % 26);
  EXPECT_EQ(got.substr(kTotal - 3), tail);
  // Held a pipe's worth at a time, never the whole stream.
  EXPECT_GT(pieces, 100u);
  // 8 MiB in pieces of at most 64 KiB makes at least 128 pieces, which is where the bound of 100
  // above comes from.
  EXPECT_LE(largest, std::size_t{64 * 1024});

  // A child that stops reading ends the feeding; its own status is the answer.
  given = 0;
  // The source offers 1 TiB, far more than could be delivered here, so Run returns in time only if
  // feeding stops when head goes away.
  auto early = DefaultRunner().Run({.program = "head",
                                    .args = {"-c", "10"},
                                    .stdinMode = Input::Source,
                                    .stdoutMode = Output::Capture,
                                    .stdinSource = countingSource(std::size_t{1} << 40, &given)});
  ASSERT_TRUE(early) << early.error().message();
  EXPECT_TRUE(early->Ok());
  // Starts at a because given was reset; carrying on from 8388608 would start at u.
  EXPECT_EQ(early->out, "abcdefghij");
}

TEST(ProcessRunner, AFailingSourceOrSinkEndsTheChildAndIsTheError) {
  TempDir dir;
  const std::string done = (dir / "done").string();
  // Were the child given an end of file instead of being ended, it would
  // take what it got for the whole input and go on to `touch`.
  std::size_t given = 0;
  auto source = countingSource(std::size_t{1} << 40, &given);
  auto cut = DefaultRunner().Run({.program = "sh",
                                  .args = {"-c", "cat >/dev/null && touch " + done},
                                  .stdinMode = Input::Source,
                                  .stdinSource = [&](char* buf, std::size_t size) -> kv::Result<std::size_t> {
                                    // given is shared with the wrapped source through its pointer,
                                    // so the failure comes after about 1 MiB has already been
                                    // handed over.
                                    if (given >= (1 << 20)) return kv::fail("bad CRC");
                                    return source(buf, size);
                                  }});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "bad CRC");
  // The shell runs touch only after cat ends with status 0, so a missing file shows that the child
  // did not see a normal end of input.
  EXPECT_FALSE(fs::exists(done));

  // `yes` never ends by itself: only being ended lets Run return.
  auto full = DefaultRunner().Run(
      {.program = "yes", .stdoutMode = Output::Sink, .stdoutSink = [](std::string_view) -> kv::Status {
         return kv::fail("writing the compressed stream: No space left on device");
       }});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "writing the compressed stream: No space left on device");
}

TEST(ProcessRunner, ReportsSignalDeath) {
  // $$ is the shell's own pid, so the shell kills itself. Run still succeeds: death by a signal is
  // a result, not an error.
  auto r = DefaultRunner().Run({.program = "sh", .args = {"-c", "kill -9 $$"}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Ok());
  EXPECT_EQ(r->termSignal, 9);
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(r->StatusText().rfind("signal: ", 0), 0u);
}

TEST(ProcessRunner, AChildNobodyWaitedForIsEndedAndReaped) {
  auto started = DefaultRunner().Start({.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(started) << started.error().message();
  const pid_t pid = (*started)->Pid();
  const auto before = std::chrono::steady_clock::now();
  started->reset();  // the handle goes without wait()
  // Well under the 30 seconds of the sleep, so the child was ended and not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  // Reaped, not a zombie: the pid is gone.
  EXPECT_EQ(::kill(pid, 0), -1);
  // Signal 0 only asks whether the pid exists. A zombie would still be found; ESRCH means there is
  // no such process.
  EXPECT_EQ(errno, ESRCH);
}

TEST(CopyFileAtomic, ASourceThatIsNotARegularFileIsRefusedWithoutBlocking) {
  TempDir dir;
  writeFile(dir / "dst", "installed");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // nobody writes: a read would hang
  fs::create_directory(dir / "folder");
  for (const char* name : {"fifo", "folder"}) {
    const std::string src = (dir / name).string();
    auto copied = CopyFileAtomic(src, (dir / "dst").string(), 0755);
    ASSERT_FALSE(copied) << name;
    EXPECT_EQ(copied.error().message(), src + " is not a regular file");
    // The destination must keep its content, so the refusal has to come before anything is
    // replaced.
    EXPECT_EQ(ReadFile((dir / "dst").string()).value_or(""), "installed") << name;
  }
}

TEST(WriteFileAtomic, ReplacesWholeFileWithModeAndLeavesNoTemporaries) {
  TempDir dir;
  auto target = dir / "daemon.json";
  writeFile(target, "old old old");
  ASSERT_TRUE(WriteFileAtomic(target.string(), "new", 0644));
  std::ifstream in(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "new");
  // The file was 0600 before, so without keepMode the mode passed in replaces the old one.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask, static_cast<fs::perms>(0644));
  // keepMode: the operator's mode of an existing file wins.
  fs::permissions(target, static_cast<fs::perms>(0600));
  ASSERT_TRUE(WriteFileAtomic(target.string(), "again", 0644, true));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask, static_cast<fs::perms>(0600));
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  // Only daemon.json may be left; a temporary file forgotten beside it would raise the count.
  EXPECT_EQ(entries, 1);
  // A missing parent folder is an error and is not created.
  EXPECT_FALSE(WriteFileAtomic((dir / "no" / "f").string(), "x", 0644));
}

TEST(CheckPortAvailable, BusyAndFreePorts) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Turning IPV6_V6ONLY off makes the one socket hold the port for IPv4 as well.
  int zero = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  // The port in addr is still 0, so the kernel picks a free one; getsockname reads it back below,
  // in network byte order.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin6_port);
  EXPECT_FALSE(CheckPortAvailable(port));
  ::close(fd);
  EXPECT_TRUE(CheckPortAvailable(port));
  // The check closes its own listener again.
  EXPECT_TRUE(CheckPortAvailable(port));
}

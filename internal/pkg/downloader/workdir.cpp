/*
 * Keeps a download's files in one folder and works on them through the folder's open descriptor.
 * open() creates the folder if needed, checks the opened directory and returns a WorkDir that owns
 * the descriptor. The other methods resolve names against that descriptor, so they stay with the
 * checked folder even if its path is later renamed or replaced. File descriptors handed out belong
 * to the caller, who must close them.
 */
#include "internal/pkg/downloader/workdir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fmt/core.h>

#include "internal/pkg/utils/temp.hpp"

namespace kv::downloader {
namespace {

// O_NOFOLLOW makes an open fail when the last path element is a symbolic link; O_CLOEXEC keeps the
// descriptor out of programs started later.
constexpr int kNoFollow = O_NOFOLLOW | O_CLOEXEC;

// Creates what lies before each slash but not the last element: "/a/b/c" makes "/a" and "/a/b".
// The search starts at 1 to pass over a leading slash, and an existing folder is no error.
Status mkdirParents(const std::string& path) {
  for (size_t pos = 1; pos < path.size(); ++pos) {
    pos = path.find('/', pos);
    if (pos == std::string::npos) break;
    const std::string parent = path.substr(0, pos);
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected(errnoError("mkdir " + parent));
    }
  }
  return {};
}

}  // namespace

// A write may take only part of the data, so the rest is offered again until none is left.
Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errnoError("write"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string defaultWorkDir() {
  std::string base = utils::TempRoot();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/korvanta-downloads";
}

WorkDir::~WorkDir() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor does not close the descriptor that has moved here.
WorkDir::WorkDir(WorkDir&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

WorkDir& WorkDir::operator=(WorkDir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<WorkDir> WorkDir::open(const std::string& path) {
  KV_TRY(mkdirParents(path));
  // An existing folder is accepted here whatever its mode; the owner and mode checks below decide
  // whether it is used.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(errnoError("mkdir " + path));
  }
  // Checked on the opened descriptor, so the folder cannot be swapped for
  // another between the check and its use.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | kNoFollow);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return failf("refusing to use %s: it is not a directory (a symbolic link?)", path);
    }
    return std::unexpected(errnoError("open " + path));
  }
  // The descriptor is handed over before the remaining checks, so each early return below closes
  // it through the destructor.
  WorkDir dir;
  dir.path_ = path;
  dir.fd_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errnoError("stat " + path));
  if (st.st_uid != ::geteuid()) {
    return failf("refusing to use %s: it is owned by uid %d, not by uid %d", path, st.st_uid, ::geteuid());
  }
  // Mode 0755 passes, 0775 is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return failf("refusing to use %s: others may write into it (mode %04o)", path, st.st_mode & 07777);
  }
  return dir;
}

// Gives no value for a missing name, a link or a folder. Callers compare the result directly, and
// no value differs from every size, so a missing part never passes for a whole one.
std::optional<std::int64_t> WorkDir::regularFileSize(std::string_view name) const {
  struct stat st {};
  if (::fstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

// Unlinking removes a link itself, not its target. O_EXCL then makes the open fail if the name has
// reappeared in between.
Result<int> WorkDir::createFresh(std::string_view name, int mode) const {
  const std::string n(name);
  if (::unlinkat(fd_, n.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(errnoError("remove " + pathOf(name)));
  }
  const int fd = ::openat(fd_, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | kNoFollow, mode);
  if (fd < 0) return std::unexpected(errnoError("open " + pathOf(name)));
  return fd;
}

// Leaves out O_TRUNC so that the bytes of an earlier run survive. Something other than a regular
// file is removed first; a directory makes that removal, and so the call, fail.
Result<int> WorkDir::openToContinue(std::string_view name, int mode) const {
  const std::string n(name);
  struct stat st {};
  if (::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    if (::unlinkat(fd_, n.c_str(), 0) != 0) return std::unexpected(errnoError("remove " + pathOf(name)));
  }
  // Non-blocking, so that a FIFO slipped in after the check fails below
  // instead of hanging the open.
  const int fd = ::openat(fd_, n.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | kNoFollow, mode);
  if (fd < 0) return std::unexpected(errnoError("open " + pathOf(name)));
  // Checks the opened file itself, since the name may have changed hands after the first look.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return failf("refusing to write %s: it is not a regular file", pathOf(name));
  }
  return fd;
}

Result<int> WorkDir::openForReading(std::string_view name) const {
  const int fd = ::openat(fd_, std::string(name).c_str(), O_RDONLY | kNoFollow);
  if (fd < 0) return std::unexpected(errnoError("open " + pathOf(name)));
  return fd;
}

Result<std::string> WorkDir::readFile(std::string_view name) const {
  KV_ASSIGN_OR_RETURN(const int fd, openForReading(name));
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before the close, which may overwrite errno.
      Error e = errnoError("read " + pathOf(name));
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

// Each step runs only if those before it succeeded, so the first error is the one returned. The
// temporary name is fixed, so writers of the same name must take turns, as saveProgress does under
// its lock.
Status WorkDir::writeFileAtomically(std::string_view name, std::string_view content, int mode) const {
  const std::string tmp = std::string(name) + ".tmp";
  KV_ASSIGN_OR_RETURN(const int fd, createFresh(tmp, mode));
  Status written = writeAll(fd, content);
  // The mode asked for, whatever the umask.
  if (written && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    written = std::unexpected(errnoError("chmod " + pathOf(tmp)));
  }
  // Flushed before and after the rename: a power cut leaves the old record
  // or the new one, never an empty file under the record's name.
  if (written && ::fsync(fd) != 0) written = std::unexpected(errnoError("fsync " + pathOf(tmp)));
  ::close(fd);
  if (written) written = rename(tmp, name);
  // Syncing the folder makes the rename itself durable. If this fails, the new content is already
  // under its final name and the removal below finds nothing.
  if (written && ::fsync(fd_) != 0) written = std::unexpected(errnoError("fsync " + pathOf(".")));
  if (!written) remove(tmp);
  return written;
}

// An existing target is replaced in one step, so a reader finds the old file or the new one.
Status WorkDir::rename(std::string_view from, std::string_view to) const {
  if (::renameat(fd_, std::string(from).c_str(), fd_, std::string(to).c_str()) != 0) {
    return std::unexpected(errnoError(fmt::format("rename {} {}", pathOf(from), pathOf(to))));
  }
  return {};
}

// The result is dropped: callers use this for cleanup, where a name already gone is fine.
void WorkDir::remove(std::string_view name) const { ::unlinkat(fd_, std::string(name).c_str(), 0); }

}  // namespace kv::downloader

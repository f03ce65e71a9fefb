/*
 * Opens the lock file, tries a non-blocking exclusive flock on it, then either reads the holder's
 * record for the error message or replaces it with its own. The returned object owns the
 * descriptor, and the lock lasts while that stays open.
 */
#include "internal/pkg/utils/host_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "internal/pkg/utils/strings.hpp"

namespace kv::utils {
namespace {

// What the holder wrote: "pid command".
std::string holderOf(int fd) {
  char buf[512];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "";
  return TrimSpace(std::string(buf, static_cast<size_t>(n)));
}

}  // namespace

Result<HostLock> HostLock::Acquire(const std::string& path, const std::string& command, const std::string& what) {
  // Not truncated on open: the holder's record must survive a second opener.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(errnoError("cannot open the lock file " + path));
  // Owns fd from here on, so each failing return below closes it.
  HostLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(errnoError("cannot lock " + path));
    const std::string holder = holderOf(fd);
    // "412 install app" splits at the first space into pid 412 and command "install app"; an empty
    // record has no space and gets the shorter message.
    const auto space = holder.find(' ');
    if (space == std::string::npos) {
      return failf("another korvanta command is %s (lock %s); wait for it to finish", what, path);
    }
    return failf("another korvanta command is %s: \"%s\" (pid %s); wait for it to finish", what,
                 holder.substr(space + 1), holder.substr(0, space));
  }
  // Written only with the lock held.
  const std::string record = std::to_string(::getpid()) + " " + command + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, record.data(), record.size(), 0) < 0) {
    return std::unexpected(errnoError("cannot write " + path));
  }
  return lock;
}

HostLock::~HostLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

}  // namespace kv::utils

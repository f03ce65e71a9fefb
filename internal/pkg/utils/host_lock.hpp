// One command at a time changes the host: an exclusive flock on a file under
// /run, held for the life of the process and released by the kernel however
// the process ends (a kill -9 included).
#pragma once

#include <string>

#include "internal/pkg/errors/errors.hpp"

namespace kv::utils {

inline constexpr const char* kHostLockPath = "/run/korvanta.lock";

class HostLock {
 public:
  // Takes the lock without waiting and records "pid command" in the file.
  // When another process holds it, fails at once naming that process and its
  // command, as doing `what` ("changing this host").
  [[nodiscard]] static Result<HostLock> Acquire(const std::string& path, const std::string& command,
                                                const std::string& what = "changing this host");

  HostLock(HostLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  HostLock& operator=(HostLock&&) = delete;
  HostLock(const HostLock&) = delete;
  ~HostLock();

 private:
  explicit HostLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kv::utils

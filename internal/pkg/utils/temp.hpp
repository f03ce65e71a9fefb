// Private temporary folders and files that go away on every way out: when
// their holder goes, and when an interrupt ends the process (which unwinds no
// stack, so the exit path removes what is still registered here).
#pragma once

#include <string>

#include "internal/pkg/errors/errors.hpp"

namespace kv::utils {

// TMPDIR, or /tmp when it is unset or empty.
std::string TempRoot();

// Registers a path to remove on an interrupted exit; Forget drops it again.
void TrackTemporary(const std::string& path);
void ForgetTemporary(const std::string& path);

// Removes every registered path (with everything below it). Called by the
// interrupt exit path; safe to call from any thread.
void RemoveTemporaries();

// A folder removed with everything in it when the holder goes.
class TempDir {
 public:
  // A new folder "<TempRoot()>/<prefix>XXXXXX", mode 0700.
  [[nodiscard]] static Result<TempDir> Create(const std::string& prefix);

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string path);
  std::string path_;
};

}  // namespace kv::utils

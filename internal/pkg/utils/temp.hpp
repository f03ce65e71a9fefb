// Private temporary folders and files that go away on every way out: when
// their holder goes, and when an interrupt ends the process (which unwinds no
// stack, so the exit path removes what is still registered here).
#pragma once

#include <functional>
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
  // Exactly `path`, made with a plain mkdir (never taken over when it
  // already exists: a folder someone else made in a shared /tmp could swap
  // what is put into it).
  [[nodiscard]] static Result<TempDir> CreateExact(const std::string& path, unsigned mode);

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // Told the cause when the folder cannot be removed at the end.
  void OnRemoveFailure(std::function<void(const std::string&)> report) { onFailure_ = std::move(report); }

 private:
  explicit TempDir(std::string path);
  std::string path_;
  std::function<void(const std::string&)> onFailure_;
};

}  // namespace kv::utils

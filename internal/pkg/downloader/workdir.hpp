// The download work folder, shared by every download of the user running the
// tool. It lives in a world-writable place (/tmp) and the tool runs as root,
// so every file in it is reached through the folder's descriptor, never by
// following a symbolic link, and files are replaced by rename, never
// rewritten in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/pkg/errors/errors.hpp"

namespace kv::downloader {

// Writes all of data to fd, past short writes and interruptions.
[[nodiscard]] Status writeAll(int fd, std::string_view data);

// $TMPDIR/korvanta-downloads, or /tmp/korvanta-downloads when TMPDIR is
// unset or empty.
std::string defaultWorkDir();

class WorkDir {
 public:
  WorkDir() = default;
  ~WorkDir();
  WorkDir(WorkDir&& other) noexcept;
  WorkDir& operator=(WorkDir&& other) noexcept;
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  // Creates the folder (mode 0700; missing parents 0755) unless it exists,
  // then refuses it unless it is a real directory owned by the effective
  // user that neither group nor others may write into.
  [[nodiscard]] static Result<WorkDir> open(const std::string& path);

  const std::string& path() const { return path_; }
  std::string pathOf(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Size of the regular file `name`; nothing when it is absent or not a
  // regular file (a symbolic link included).
  std::optional<std::int64_t> regularFileSize(std::string_view name) const;
  // A new, empty file `name` for writing, replacing whatever was there.
  [[nodiscard]] Result<int> createFresh(std::string_view name, int mode) const;
  // The regular file `name` for writing with its bytes kept, created empty
  // when absent; anything else under that name is replaced.
  [[nodiscard]] Result<int> openToContinue(std::string_view name, int mode) const;
  [[nodiscard]] Result<int> openForReading(std::string_view name) const;
  [[nodiscard]] Result<std::string> readFile(std::string_view name) const;
  // Writes a temporary file and renames it over `name`.
  [[nodiscard]] Status writeFileAtomically(std::string_view name, std::string_view content, int mode) const;
  [[nodiscard]] Status rename(std::string_view from, std::string_view to) const;
  void remove(std::string_view name) const;

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace kv::downloader

// An image archive read in place: a tar (plain, gzip, xz or zstd, read with
// libarchive) as `docker save` writes it, an OCI layout packed as a tar, or
// either of them as a folder. Entries are found by name and streamed;
// nothing is unpacked to disk.
//
// Names that come from inside the archive (manifest.json, index.json, link
// targets) are untrusted: each is cleaned to a relative path that stays in
// the archive, or refused.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "internal/pkg/errors/errors.hpp"

namespace kv::registry {

// "a/./b" -> "a/b"; fails for an empty name, an absolute one, or one whose
// ".." steps leave the archive.
[[nodiscard]] Result<std::string> CleanArchivePath(const std::string& name);

class ImageArchive {
 public:
  // Reads every entry's header (data is skipped, by seeking where it can);
  // of a folder, lists its files without following links.
  [[nodiscard]] static Result<ImageArchive> Open(const std::string& path);

  const std::string& path() const { return path_; }
  // The regular entries: how many, and their bytes unpacked.
  struct Totals {
    std::int64_t bytes = 0;
    std::size_t files = 0;
  };
  Totals totals() const;
  bool contains(const std::string& name) const;
  // The size of a regular entry, links followed.
  [[nodiscard]] Result<std::int64_t> size(const std::string& name) const;
  // A small entry's whole content; fails above maxBytes.
  [[nodiscard]] Result<std::string> read(const std::string& name, std::size_t maxBytes) const;
  // The entry's bytes to sink, piece by piece; an entry cut short by the end
  // of the archive fails as truncated. Errors leave naming the entry to the caller.
  [[nodiscard]] Status stream(const std::string& name,
                              const std::function<Status(const char*, std::size_t)>& sink) const;

 private:
  struct Entry {
    bool regular = false;
    std::int64_t size = 0;
    std::string link;  // a link's target, cleaned and relative to the archive's root
  };

  explicit ImageArchive(std::string path) : path_(std::move(path)) {}
  [[nodiscard]] static Result<ImageArchive> openFolder(const std::string& path);
  // A folder's regular file `at`, checked against the size it was listed with.
  [[nodiscard]] Status streamFile(const std::string& at,
                                  const std::function<Status(const char*, std::size_t)>& sink) const;
  // The regular entry a name stands for, after following links.
  [[nodiscard]] Result<std::string> resolve(const std::string& name) const;

  std::string path_;
  bool folder_ = false;
  std::map<std::string, Entry> entries_;
};

}  // namespace kv::registry

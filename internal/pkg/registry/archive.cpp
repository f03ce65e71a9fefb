/*
 * Indexes an image archive, either a tar file or an unpacked folder, and serves its files by name.
 * Open records cleaned path, size, kind and link target in entries_ without keeping any content.
 * Later lookups clean the requested name the same way and follow links inside that index through
 * resolve. stream then reads the content anew, from a fresh pass over the tar or from the file on
 * disk, hands it to the sink in chunks and compares the total with the indexed size. read collects
 * such a stream into a string under a size limit.
 */
#include "internal/pkg/registry/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "internal/pkg/utils/fd.hpp"

namespace kv::registry {
namespace {

using ReaderPtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

// Each reader has its own file handle, so layers of one archive can be read
// by several threads at once.
Result<ReaderPtr> openReader(const std::string& path) {
  ReaderPtr a(archive_read_new(), &archive_read_free);
  if (!a) return fail("out of memory");
  // The compressions `docker load` takes that libarchive reads itself.
  // Anything else (bzip2 among them) is refused as unreadable: where
  // libarchive lacks a library it would run the host's program for it.
  for (auto* support :
       {archive_read_support_filter_gzip, archive_read_support_filter_xz, archive_read_support_filter_zstd}) {
    // libarchive answers ARCHIVE_WARN, not ARCHIVE_OK, when it would use an external program for a
    // filter, so anything but OK is refused.
    if (support(a.get()) != ARCHIVE_OK) {
      return failf("cannot read %s: libarchive was built without one of gzip, xz or zstd (%s)", path,
                   archive_error_string(a.get()));
    }
  }
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return failf("cannot read %s: %s", path, archive_error_string(a.get()));
  }
  return a;
}

std::string readerError(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unreadable archive";
}

std::string describe(archive* a) {
  const std::string text = readerError(a);
  // libarchive's words for an archive that ends inside an entry.
  if (text.find("runcated") != std::string::npos) return "truncated archive: " + text;
  return text;
}

// Keeps the trailing slash so a link target can be appended: a/b/c gives a/b/, and a name without
// a slash gives an empty string.
std::string dirOf(const std::string& name) {
  const auto slash = name.rfind('/');
  return slash == std::string::npos ? "" : name.substr(0, slash + 1);
}

constexpr int kMaxLinkHops = 8;

// Opens root/rel, a regular file, following no link on the way: a folder
// changed since it was listed cannot lead the read outside it.
Result<utils::Fd> openBeneath(const std::string& root, const std::string& rel) {
  utils::Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(errnoError("open " + root));
  std::size_t at = 0;
  // For blobs/sha256/ab this opens blobs, then sha256 beneath it, and leaves at = 13, where the
  // last part ab begins.
  for (std::size_t slash; (slash = rel.find('/', at)) != std::string::npos; at = slash + 1) {
    const std::string part = rel.substr(at, slash - at);
    dir = utils::Fd(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return std::unexpected(errnoError("open " + rel));
  }
  const std::string last = rel.substr(at);
  // O_NONBLOCK keeps the open from waiting for a writer if a FIFO has taken the file's place; the
  // check on the open descriptor below then refuses it.
  utils::Fd fd(::openat(dir.get(), last.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errnoError("open " + rel));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errnoError("stat " + rel));
  if (!S_ISREG(st.st_mode)) return failf("%s is not a file", rel);
  return fd;
}

}  // namespace

Result<ImageArchive> ImageArchive::openFolder(const std::string& path) {
  namespace fs = std::filesystem;
  ImageArchive out(path);
  out.folder_ = true;
  std::error_code ec;
  fs::recursive_directory_iterator it(path, fs::directory_options::none, ec);
  for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    // Folders get no entry, so asking for one reports that it is not in the archive.
    if (fs::is_directory(st)) continue;
    const std::string name = it->path().lexically_relative(path).generic_string();
    Entry entry;
    if (fs::is_regular_file(st)) {
      entry.regular = true;
      entry.size = static_cast<std::int64_t>(it->file_size(ec));
    } else if (fs::is_symlink(st)) {
      const std::string target = fs::read_symlink(it->path(), ec).string();
      // As in a tar: a link out of the folder is refused only if something uses it.
      auto cleaned = CleanArchivePath(dirOf(name) + target);
      // The absolute target needs its own test: in folder sub, /etc/x is joined to sub//etc/x,
      // which cleans to sub/etc/x and would look like an inside path. The marker / cannot clash
      // with a real target, since cleaned paths have no leading slash.
      entry.link = cleaned && !target.starts_with("/") ? *cleaned : "/";
    }
    if (ec) break;
    out.entries_[name] = std::move(entry);
  }
  if (ec) return failf("cannot read %s: %s", path, ec.message());
  return out;
}

Status ImageArchive::streamFile(const std::string& at,
                                const std::function<Status(const char*, std::size_t)>& sink) const {
  KV_ASSIGN_OR_RETURN(utils::Fd fd, openBeneath(path_, at));
  std::vector<char> buf(1 << 16);
  std::int64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errnoError("read " + at));
    if (n == 0) break;
    total += n;
    KV_TRY(sink(buf.data(), static_cast<std::size_t>(n)));
  }
  // Catches a file that grew or shrank since Open. The sink has had the bytes by then, so its
  // output counts only once success is returned.
  if (total != entries_.at(at).size) {
    return failf("%s changed while it was read: %d bytes, listed with %d", at, total, entries_.at(at).size);
  }
  return {};
}

// Drops empty and . parts and lets .. remove the part before it: ./a/../b//c passes through [a],
// [] and [b, c] to b/c.
Result<std::string> CleanArchivePath(const std::string& name) {
  if (name.empty()) return fail("empty path");
  if (name.front() == '/') return failf("%s is outside the archive", name);
  std::vector<std::string> parts;
  std::size_t at = 0;
  // at may equal the length, which yields one last empty part after a trailing slash; at = end + 1
  // then goes past it and ends the loop.
  while (at <= name.size()) {
    auto end = name.find('/', at);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(at, end - at);
    if (part == "..") {
      // Climbing above the root fails at once, even where later parts would lead back in.
      if (parts.empty()) return failf("%s is outside the archive", name);
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  if (parts.empty()) return failf("%s names no file", name);
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

Result<ImageArchive> ImageArchive::Open(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return openFolder(path);
  KV_ASSIGN_OR_RETURN(ReaderPtr a, openReader(path));
  ImageArchive out(path);
  archive_entry* e = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    auto name = CleanArchivePath(archive_entry_pathname(e) ? archive_entry_pathname(e) : "");
    if (!name) continue;  // "./" and the like; never looked up
    Entry entry;
    entry.size = archive_entry_size(e);
    entry.regular = archive_entry_filetype(e) == AE_IFREG;
    std::string target;
    if (const char* hard = archive_entry_hardlink(e)) {
      target = hard;  // relative to the archive's root
    } else if (archive_entry_filetype(e) == AE_IFLNK && archive_entry_symlink(e)) {
      target = dirOf(*name) + archive_entry_symlink(e);
    }
    if (!target.empty()) {
      auto cleaned = CleanArchivePath(target);
      // A link out of the archive is refused only if something uses it.
      entry.link = cleaned ? *cleaned : "/";
      // A hard link may carry the regular file type; clearing the flag makes resolve follow it and
      // keeps totals from counting it as a file of its own.
      entry.regular = false;
    }
    out.entries_[*name] = std::move(entry);
    if (archive_read_data_skip(a.get()) != ARCHIVE_OK) return failf("%s: %s", path, describe(a.get()));
  }
  if (rc != ARCHIVE_EOF) return failf("%s: %s", path, describe(a.get()));
  return out;
}

ImageArchive::Totals ImageArchive::totals() const {
  Totals t;
  for (const auto& [name, entry] : entries_) {
    if (!entry.regular) continue;
    t.bytes += entry.size;
    ++t.files;
  }
  return t;
}

// True for links and folders listed in a tar as well, so resolve can still fail for a name found
// here.
bool ImageArchive::contains(const std::string& name) const {
  auto cleaned = CleanArchivePath(name);
  return cleaned && entries_.contains(*cleaned);
}

Result<std::string> ImageArchive::resolve(const std::string& name) const {
  KV_ASSIGN_OR_RETURN(std::string at, CleanArchivePath(name));
  // Hop 0 looks up the name itself, so up to 8 links may be followed; a ninth link, or a cycle,
  // runs out the loop and is reported as too many links.
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    const auto it = entries_.find(at);
    if (it == entries_.end()) return failf("%s is not in the archive", name);
    if (it->second.regular) return at;
    if (it->second.link.empty()) return failf("%s is not a file", name);
    if (it->second.link == "/") return failf("%s links outside the archive", name);
    at = it->second.link;
  }
  return failf("%s: too many links", name);
}

Result<std::int64_t> ImageArchive::size(const std::string& name) const {
  KV_ASSIGN_OR_RETURN(std::string at, resolve(name));
  return entries_.at(at).size;
}

Result<std::string> ImageArchive::read(const std::string& name, std::size_t maxBytes) const {
  KV_ASSIGN_OR_RETURN(std::int64_t n, size(name));
  // Checked before anything is reserved; a negative size is caught first, as the cast would make
  // it huge.
  if (n < 0 || static_cast<std::uint64_t>(n) > maxBytes) return failf("%s is larger than %d bytes", name, maxBytes);
  std::string out;
  out.reserve(static_cast<std::size_t>(n));
  KV_TRY_WRAP(stream(name,
                     [&](const char* d, std::size_t len) -> Status {
                       out.append(d, len);
                       return {};
                     }),
              name);
  return out;
}

Status ImageArchive::stream(const std::string& name,
                            const std::function<Status(const char*, std::size_t)>& sink) const {
  KV_ASSIGN_OR_RETURN(std::string at, resolve(name));
  if (folder_) return streamFile(at, sink);
  // A tar has no index of its own, so each call opens the file anew and walks the headers from the
  // start.
  KV_ASSIGN_OR_RETURN(ReaderPtr a, openReader(path_));
  archive_entry* e = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    auto here = CleanArchivePath(archive_entry_pathname(e) ? archive_entry_pathname(e) : "");
    // Names are cleaned as in Open, so ./manifest.json in the tar matches the key manifest.json.
    if (!here || *here != at) {
      if (archive_read_data_skip(a.get()) != ARCHIVE_OK) return failf("%s: %s", path_, describe(a.get()));
      continue;
    }
    std::vector<char> buf(1 << 16);
    std::int64_t total = 0;
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n < 0) return fail(describe(a.get()));
      if (n == 0) break;
      total += n;
      KV_TRY(sink(buf.data(), static_cast<std::size_t>(n)));
    }
    if (total != entries_.at(at).size) {
      return failf("truncated archive: %d of %d bytes", total, entries_.at(at).size);
    }
    return {};
  }
  // Reached when the headers ran out, or failed, before the indexed entry turned up again.
  return failf("%s: %s", path_, rc == ARCHIVE_EOF ? "truncated archive" : describe(a.get()));
}

}  // namespace kv::registry

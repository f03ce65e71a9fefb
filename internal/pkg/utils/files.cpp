/*
 * Writes files so that a reader finds either the old content or the complete new one, and reads or
 * inspects files with checks on what they are. Both writers fill a temporary file beside the
 * destination, set its mode, and hand it to closeAndRename, which flushes it, gives it the final
 * name and flushes the folder. The guarded readers open first and then examine the open descriptor
 * through requireRegular. The last two functions look at metadata alone: who could have changed a
 * file, and how much a folder holds.
 */
#include "internal/pkg/utils/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "internal/pkg/utils/digest.hpp"
#include "internal/pkg/utils/fd.hpp"

namespace kv::utils {
namespace {

// A folder, FIFO or device where a file is expected: named, not read.
Result<struct stat> requireRegular(int fd, const std::string& path) {
  struct stat st {};
  // Asks about the open descriptor, not the path, so the file checked is the one later read even
  // if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return std::unexpected(errnoError("stat " + path));
  if (!S_ISREG(st.st_mode)) return failf("%s is not a regular file", path);
  return st;
}

// The order matters: data is flushed before the rename, so that a crash cannot leave the final
// name on unwritten content. A failure up to the rename removes the temporary file and leaves the
// destination as it was. An error from the folder flush comes after the rename, when the new file
// is already in place.
Status closeAndRename(Fd& fd, const std::string& tmp, const std::string& path) {
  if (::fsync(fd.get()) != 0) {
    // The error is built first because unlink may change errno; the steps below do the same.
    Error e = errnoError("failed to flush " + tmp);
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  // release() gives up ownership first, so Fd's destructor cannot close the same number a second
  // time, even when this close fails.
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

// The temporary file goes in the destination's own folder because rename cannot cross file
// systems. "/etc/app.conf" gives "/etc/.app.conf.tmp-XXXXXX", and a bare "app.conf" uses ".".
Result<std::pair<Fd, std::string>> openTemp(const std::string& path) {
  std::filesystem::path p(path);
  std::string dir = p.parent_path().empty() ? "." : p.parent_path().string();
  std::string tmpl = dir + "/." + p.filename().string() + ".tmp-XXXXXX";
  // mkostemp replaces the X's in place, so it needs a writable, null-terminated buffer; the real
  // name is read back from it afterwards.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errnoError("failed to create temporary file in " + dir));
  return std::make_pair(Fd(fd), std::string(buf.data()));
}

unsigned effectiveMode(const std::string& path, unsigned mode, bool keepMode) {
  struct stat st {};
  // The mask drops the file type and keeps the permission bits: 0100640 becomes 0640. When nothing
  // can be read at the path, the requested mode applies.
  if (keepMode && ::stat(path.c_str(), &st) == 0) return st.st_mode & 07777;
  return mode;
}

}  // namespace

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
    // write may take fewer bytes than offered: after 4 of 10, the next call starts at offset 4
    // with 6 left.
    off += static_cast<size_t>(w);
  }
  // mkostemp creates the file for its owner only, so the content stays private until here. fchmod
  // ignores the umask, which makes the final mode exact.
  if (::fchmod(fd.get(), finalMode) != 0) {
    Error e = errnoError("failed to set mode of " + tmpPath);
    ::unlink(tmpPath.c_str());
    return std::unexpected(e);
  }
  return closeAndRename(fd, tmpPath, path);
}

Status CopyFileAtomic(const std::string& src, const std::string& dst, unsigned mode, std::string_view expectedSha256) {
  // Without blocking on a FIFO: what is copied must be a regular file.
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (in.get() < 0) return std::unexpected(errnoError("failed to open source file"));
  KV_TRY(requireRegular(in.get(), src));
  KV_ASSIGN_OR_RETURN(auto tmp, openTemp(dst));
  auto& [fd, tmpPath] = tmp;
  // The caller's errnoError argument is evaluated before this body runs, so unlink cannot disturb
  // the reported reason.
  const auto failed = [&tmpPath](Error e) -> Status {
    ::unlink(tmpPath.c_str());
    return std::unexpected(std::move(e));
  };
  std::optional<Sha256> hash;
  // Without an expected digest nothing is hashed and the copy is accepted as read.
  if (!expectedSha256.empty()) hash.emplace();
  char buf[1 << 16];
  for (;;) {
    ssize_t r = ::read(in.get(), buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return failed(errnoError("failed to copy file contents"));
    if (r == 0) break;
    if (hash) hash->update(buf, static_cast<std::size_t>(r));
    ssize_t off = 0;
    while (off < r) {
      ssize_t w = ::write(fd.get(), buf + off, static_cast<size_t>(r - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return failed(errnoError("failed to copy file contents"));
      off += w;
    }
  }
  // Compared before the rename: bytes other than the expected ones never
  // take the destination's name.
  if (hash) {
    // An exact text comparison: the expected value must be lower-case hex without a "sha256:"
    // prefix.
    if (const std::string got = hash->hex(); got != expectedSha256) {
      return failed(Error(fmt::format("its bytes hash to sha256:{}, not sha256:{}", got, expectedSha256)));
    }
  }
  if (::fchmod(fd.get(), mode) != 0) return failed(errnoError("failed to set permissions"));
  return closeAndRename(fd, tmpPath, dst);
}

// Reads whatever the path opens, with no size limit; ReadRegularFile is the variant that checks
// the type and bounds the size.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(errnoError("open " + path));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(errnoError("read " + path));
  return data;
}

Status RequireRegularFile(const std::string& path) {
  // Opening for reading also proves that this process may read the file. O_NONBLOCK keeps a FIFO
  // without a writer from hanging the call, and O_NOCTTY keeps a terminal from becoming the
  // controlling one.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(errnoError("open " + path));
  KV_TRY(requireRegular(fd.get(), path));
  return {};
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(errnoError("open " + path));
  KV_ASSIGN_OR_RETURN(const struct stat st, requireRegular(fd.get(), path));
  // Refuses a large file before reading any of it. The limit is inclusive: with maxBytes 100, a
  // file of 100 bytes passes and one of 101 fails.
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

// A rename changes the folder, not the file, so the folder needs its own fsync for the new name to
// survive a crash. The argument is the file's path; its parent is what gets flushed.
Status SyncFolderOf(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  const std::string dir = parent.empty() ? "." : parent.string();
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return std::unexpected(errnoError("failed to flush folder " + dir));
  return {};
}

// Returns the first reason found, or an empty text when none applies. The folder is examined as
// well because whoever can write to it can replace the file without having write access to the
// file itself.
std::string OthersMayHaveWritten(const std::string& path) {
  const auto problem = [](const char* what, const std::string& at, const struct stat& st) -> std::string {
    if (st.st_uid != ::geteuid()) return fmt::format("{} {} is owned by uid {}", what, at, st.st_uid);
    // Mode 0664 is reported, since its group write bit 0020 is set; 0644 passes.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return fmt::format("others may write {} {} (mode {:04o})", what, at, st.st_mode & 07777);
    return "";
  };
  struct stat st {};
  // lstat does not follow links, so a symbolic link is refused as not a regular file. The folder
  // below is read with stat and may be reached through a link.
  if (::lstat(path.c_str(), &st) != 0) return fmt::format("{}: {}", path, errnoText(errno));
  if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
  if (auto why = problem("the file", path, st); !why.empty()) return why;
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (::stat(folder.empty() ? "." : folder.c_str(), &st) != 0) return fmt::format("{}: {}", folder, errnoText(errno));
  return problem("the folder", folder, st);
}

FolderContent ReadFolderContent(const std::string& dir) {
  namespace fs = std::filesystem;
  FolderContent content;
  struct stat top {};
  // A missing path, a plain file or a link to a folder gives back the content as it was
  // initialised.
  if (::lstat(dir.c_str(), &top) != 0 || !S_ISDIR(top.st_mode)) return content;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  // An error while walking ends the loop, and what was counted so far is returned.
  for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // An entry may vanish between being listed and being examined; it is then left out of the
    // count.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    ++content.entries;
    // A mount below (a volume's own file system) is another device's.
    if (st.st_dev != top.st_dev) {
      // Has to be called before the loop's increment, which would otherwise descend. The mount
      // point itself has already been counted as an entry, but nothing beneath it is.
      if (S_ISDIR(st.st_mode)) it.disable_recursion_pending();
      continue;
    }
    // Adds the file's length, not the disk blocks it uses; a file with two hard links in the tree
    // is added twice.
    if (S_ISREG(st.st_mode)) content.bytes += static_cast<std::uint64_t>(st.st_size);
  }
  return content;
}

}  // namespace kv::utils

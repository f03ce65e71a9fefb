// Joining the parts of a download into "<target>.download" in index order,
// while the transfer goes on, and removing a download's files at its end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include <fmt/core.h>

#include "internal/pkg/downloader/impl.hpp"
#include "internal/pkg/utils/digest.hpp"

namespace kv::downloader {
namespace {

constexpr size_t kJoinBuffer = 1 << 20;

// Appends the whole of `in` to `out`. With a digest wanted, the bytes are
// fed through `md` on their way, so each is read once; without one the
// kernel copies them. Returns the number of bytes appended. (Reading, not
// mapping: a part cut short under us must be an error, not a SIGBUS.)
Result<std::int64_t> appendFile(int in, int out, utils::Hasher* md, std::vector<char>& buf) {
  std::int64_t total = 0;
  if (md == nullptr) {
    for (;;) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && total == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        break;  // not offered here: read and write instead
      }
      if (n < 0) return std::unexpected(errnoError("copy"));
      if (n == 0) return total;
      total += n;
    }
  }
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errnoError("read"));
    if (n == 0) return total;
    if (md != nullptr) md->update(buf.data(), static_cast<size_t>(n));
    KV_TRY(writeAll(out, std::string_view(buf.data(), static_cast<size_t>(n))));
    total += n;
  }
}

}  // namespace

Result<std::string> Downloader::Impl::joinAsCompleted(int out) {
  std::optional<utils::Hasher> md;
  if (!expectedHash.empty()) md.emplace(utils::DigestKind::Md5);
  std::vector<char> buf(kJoinBuffer);
  for (const Chunk& c : chunks) {
    {
      std::unique_lock lock(mu);
      chunkDone.wait(lock, [&] { return c.Completed || joinAborted; });
      if (!c.Completed) return std::string();  // the transfer failed; nothing to check
    }
    const std::string part = partName(c);
    KV_ASSIGN_OR_RETURN(const int in, work.openForReading(part));
    struct stat st {};
    if (::fstat(in, &st) != 0 || st.st_size != c.length()) {
      ::close(in);
      return failf("part file %s does not hold the %d bytes of its range", work.pathOf(part), c.length());
    }
    auto copied = appendFile(in, out, md ? &*md : nullptr, buf);
    ::close(in);
    if (!copied) return failWrap(fmt::format("join {}", work.pathOf(part)), copied.error());
    if (*copied != c.length()) {
      return failf("part file %s holds %d bytes instead of %d", work.pathOf(part), *copied, c.length());
    }
  }
  return md ? md->hex() : std::string();
}

void Downloader::Impl::cleanup() {
  // Removing a part frees its pages, which takes a while for large files; a
  // few threads free them side by side.
  auto removeEvery = [this](size_t first, size_t step) {
    for (size_t i = first; i < chunks.size(); i += step) {
      work.remove(partName(chunks[i]));
      work.remove(fileOf(chunks[i], kPartialSuffix));
      work.remove(fileOf(chunks[i], kPiecesSuffix));
    }
  };
  const size_t helpers = std::min<size_t>(3, chunks.size() / 8);
  std::vector<std::thread> threads;
  for (size_t h = 1; h <= helpers; ++h) threads.emplace_back(removeEvery, h, helpers + 1);
  removeEvery(0, helpers + 1);
  for (auto& t : threads) t.join();
  work.remove(recordName);
}

}  // namespace kv::downloader

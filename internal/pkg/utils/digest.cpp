/*
 * Computes digests by feeding bytes through one of nettle's algorithm tables. A Hasher picks its
 * table once and keeps the running state in a raw buffer of the size that table asks for; update
 * adds to the state, and bytes or hex finishes it. DigestHex and Sha256File are loops or single
 * calls around such an object. ReadSha256Sums computes nothing: it parses recorded digests for
 * callers to compare.
 */
#include "internal/pkg/utils/digest.hpp"

#include <fcntl.h>
#include <nettle/nettle-meta.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <memory>
#include <vector>

namespace kv::utils {
namespace {

// The tables are nettle's own static objects, so a Hasher can keep the address for its whole life.
const nettle_hash& algorithmOf(DigestKind kind) {
  switch (kind) {
    case DigestKind::Md5:
      return nettle_md5;
    case DigestKind::Sha256:
      return nettle_sha256;
    case DigestKind::Sha3_512:
      return nettle_sha3_512;
  }
  return nettle_sha256;
}

std::string hexOf(const std::vector<std::uint8_t>& digest) {
  static const char* const kHex = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (const std::uint8_t b : digest) {
    // High half first: 0xAF gives kHex[10], 'a', then kHex[15], 'f'.
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

}  // namespace

Hasher::Hasher(DigestKind kind) : algorithm_(&algorithmOf(kind)) {
  const auto& alg = *static_cast<const nettle_hash*>(algorithm_);
  ctx_ = std::make_unique<std::uint8_t[]>(alg.context_size);
  // The buffer means nothing to nettle until init has run, so this must come before the first
  // update.
  alg.init(ctx_.get());
}

Hasher::~Hasher() = default;

void Hasher::update(const void* data, std::size_t size) {
  static_cast<const nettle_hash*>(algorithm_)->update(ctx_.get(), size, static_cast<const std::uint8_t*>(data));
}

std::vector<std::uint8_t> Hasher::bytes() {
  const auto& alg = *static_cast<const nettle_hash*>(algorithm_);
  // The length depends on the algorithm: 16 bytes for MD5, 32 for SHA-256, 64 for SHA3-512. A
  // second call without new data gives the digest of an empty message.
  std::vector<std::uint8_t> digest(alg.digest_size);
  // Nettle's digest call also resets the context for the next message.
  alg.digest(ctx_.get(), digest.size(), digest.data());
  return digest;
}

std::string Hasher::hex() { return hexOf(bytes()); }

std::string DigestHex(DigestKind kind, std::string_view data) {
  Hasher h(kind);
  h.update(data);
  return h.hex();
}

std::string Sha256Digest(std::string_view data) { return "sha256:" + DigestHex(DigestKind::Sha256, data); }

Result<std::string> Sha256File(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errnoError("open " + path));
  Sha256 h;
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal interrupted the read before any data arrived; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before close, which may overwrite errno.
      Error e = errnoError("read " + path);
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    h.update(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return h.hex();
}

std::map<std::string, std::string> ReadSha256Sums(const std::string& path) {
  std::map<std::string, std::string> sums;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string digest, name;
    fields >> digest;
    // Takes the rest of the line, so a name may contain spaces: "ab12 *my disk.img" is stored as
    // "my disk.img" with "ab12".
    std::getline(fields >> std::ws, name);
    if (!name.empty() && name.front() == '*') name.erase(0, 1);
    // A line lacking either part is skipped, and the last line wins when a name is repeated. The
    // digest's length and characters are not checked here.
    if (!digest.empty() && !name.empty()) sums[name] = digest;
  }
  return sums;
}

}  // namespace kv::utils

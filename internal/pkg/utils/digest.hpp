// Digests: of a text held in memory, of bytes fed piece by piece, of a file
// read in pieces so that a large archive is never held whole.
//
// Nettle computes them: it needs no set-up, where OpenSSL's first digest
// loads its providers, its name tables and its configuration file, a cost
// every command would pay at start (the host identifier, the audit chain).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/errors/errors.hpp"

namespace kv::utils {

enum class DigestKind { Md5, Sha256, Sha3_512 };

// A digest fed piece by piece, for bytes that pass through once (a layer on
// its way to a registry, a download being joined) and must never be held
// whole.
class Hasher {
 public:
  explicit Hasher(DigestKind kind);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // The digest is finished and starts over.
  std::vector<std::uint8_t> bytes();
  // The same in lower-case hexadecimal.
  std::string hex();

 private:
  const void* algorithm_;  // const nettle_hash*
  std::unique_ptr<std::uint8_t[]> ctx_;
};

class Sha256 : public Hasher {
 public:
  Sha256() : Hasher(DigestKind::Sha256) {}
};

// Lower-case hexadecimal of the digest of a text held in memory.
std::string DigestHex(DigestKind kind, std::string_view data);

// "sha256:<hex>" of a text held in memory.
std::string Sha256Digest(std::string_view data);

// The SHA-256 of the file's bytes, lower-case hexadecimal.
[[nodiscard]] Result<std::string> Sha256File(const std::string& path);

// The checksum file of a bundle folder, as sha256sum writes it.
inline constexpr const char* kSha256SumsFile = "SHA256SUMS";

// Its "hex  name" lines (a leading '*' of binary mode dropped), by name;
// empty when the file cannot be read.
std::map<std::string, std::string> ReadSha256Sums(const std::string& path);

}  // namespace kv::utils

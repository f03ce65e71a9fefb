// File digests, read in pieces so that a large archive is never held whole.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "internal/pkg/errors/errors.hpp"

namespace kv::utils {

// The SHA-256 of the file's bytes, lower-case hexadecimal.
[[nodiscard]] Result<std::string> Sha256File(const std::string& path);

// The checksum file of a bundle folder, as sha256sum writes it.
inline constexpr const char* kSha256SumsFile = "SHA256SUMS";

// Its "hex  name" lines (a leading '*' of binary mode dropped), by name;
// empty when the file cannot be read.
std::map<std::string, std::string> ReadSha256Sums(const std::string& path);

// A SHA-256 fed piece by piece, for bytes that pass through once (a layer on
// its way to a registry) and must never be held whole.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  // Lower-case hexadecimal; the digest is finished and starts over.
  std::string hex();

 private:
  void* ctx_;  // EVP_MD_CTX*
};

// "sha256:<hex>" of a text held in memory.
std::string Sha256Digest(std::string_view data);

}  // namespace kv::utils

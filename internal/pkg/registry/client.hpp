// A client of one registry's HTTP API v2: blobs looked up, uploaded (whole,
// or chunk by chunk with the digest checked on the way) and fetched as a
// stream; manifests fetched and put. Safe to share between threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/registry/auth.hpp"
#include "internal/pkg/registry/http.hpp"
#include "internal/pkg/utils/digest.hpp"

namespace kv::registry {

struct Manifest {
  std::string mediaType;
  std::string bytes;   // exactly as served or to be put: its digest depends on them
  std::string digest;  // "sha256:..." of bytes
};

class Client;

// What a registry says of a blob before it is sent.
struct BlobCheck {
  bool present = false;
  // Set when the registry failed on this blob with a server error, as it
  // does for a link file a full disk left empty; sending the blob again
  // writes the link anew.
  std::string broken;
};

// One blob upload session. write() keeps at most one chunk in memory and
// sends it as a PATCH when full; finish() checks the digest of everything
// written before the registry is asked to commit it. A session that is
// neither finished nor succeeded is cancelled when it goes.
class BlobUpload {
 public:
  ~BlobUpload();
  BlobUpload(const BlobUpload&) = delete;
  BlobUpload& operator=(const BlobUpload&) = delete;

  [[nodiscard]] Status write(const char* data, std::size_t size);
  // REQUIRES: expectedDigest is empty or valid. Returns the digest of the
  // written bytes; a different expected digest fails and commits nothing.
  [[nodiscard]] Result<std::string> finish(const std::string& expectedDigest = "");
  std::int64_t written() const { return offset_ + static_cast<std::int64_t>(chunk_.size()); }

 private:
  friend class Client;

  BlobUpload(const Client& client, std::string repository, std::string location, std::size_t chunkSize);
  [[nodiscard]] Status flush();

  const Client& client_;
  std::string repository_, location_;
  std::size_t chunkSize_;
  std::string chunk_;
  std::int64_t offset_ = 0;  // bytes the registry already holds
  utils::Sha256 sha_;
  bool done_ = false;
};

class Client {
 public:
  // base: "http://127.0.0.1:5000", "https://registry.example.com".
  explicit Client(std::string base, Credentials credentials = {}, std::size_t chunkSize = kDefaultChunk);

  static constexpr std::size_t kDefaultChunk = 8 << 20;

  // The base URL for a registry host as the configuration names it
  // ("host[:port]"): loopback addresses are reached over plain HTTP, the way
  // the engine treats them as insecure registries; every other host, a name
  // that only looks like a loopback address included, over HTTPS.
  static std::string BaseFor(const std::string& host);
  const std::string& base() const { return base_; }

  // GET /v2/ with the credentials: what a login proves.
  [[nodiscard]] Status Ping() const;
  // Fails for a broken blob, as for any other failed answer.
  [[nodiscard]] Result<bool> HasBlob(const std::string& repository, const std::string& digest) const;
  [[nodiscard]] Result<BlobCheck> CheckBlob(const std::string& repository, const std::string& digest) const;
  // A small blob held in memory, such as a config, checked against its digest.
  [[nodiscard]] Status PutBlob(const std::string& repository, std::string_view bytes,
                               const std::string& expectedDigest) const;
  [[nodiscard]] Result<std::unique_ptr<BlobUpload>> StartUpload(const std::string& repository) const;
  // The blob's bytes, streamed to sink as they arrive (redirects followed).
  [[nodiscard]] Status GetBlob(const std::string& repository, const std::string& digest,
                               const std::function<Status(const char*, std::size_t)>& sink) const;
  [[nodiscard]] Result<Manifest> GetManifest(const std::string& repository, const std::string& reference) const;
  [[nodiscard]] Status PutManifest(const std::string& repository, const std::string& reference,
                                   const Manifest& manifest) const;

 private:
  friend class BlobUpload;
  // Sends with what the scope has earned; a 401 with a challenge is
  // answered once and the request sent again.
  [[nodiscard]] Result<HttpResponse> send(HttpRequest request, const std::string& scope) const;
  std::string url(const std::string& pathOrLocation) const;

  std::string base_;
  std::size_t chunkSize_;
  mutable Authorizer auth_;
};

// The registry's naming rules, checked before a name goes into a URL:
// lower-case path components joined by "/", and tags of word characters,
// "." and "-".
bool ValidRepository(const std::string& name);
bool ValidTag(const std::string& tag);

// "HTTP 404: MANIFEST_UNKNOWN: manifest unknown" from a registry's answer.
std::string DescribeFailure(const HttpResponse& response);

// The error of a failed upload of a blob; one found broken is named with its
// repository, as the registry will fail on it until it is sent whole.
Error UploadFailure(const std::string& repository, const std::string& digest, const BlobCheck& check,
                    const Error& cause);

}  // namespace kv::registry

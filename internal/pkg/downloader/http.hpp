// The HTTP requests of a download, over libcurl: a size probe and ranged GETs
// streamed into a file. Redirects are followed and the standard proxy
// environment (http_proxy, https_proxy, no_proxy, ...) is honoured.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/pkg/errors/errors.hpp"

namespace kv::downloader {

struct HttpLimits {
  std::chrono::seconds connectTimeout{30};
  long lowSpeedLimit = 1024;              // bytes per second ...
  std::chrono::seconds lowSpeedTime{30};  // ... sustained this long fails the transfer
};

// What a ranged GET left in the file, whether it succeeded or not, so that
// the next attempt can go on from there.
struct RangeReceipt {
  std::int64_t written = 0;  // body bytes written, from the file offset on
  bool offRange = false;     // answered with something other than the range asked for
};

// One connection-reusing client; a worker keeps one for all its ranges so a
// keep-alive connection carries them one after the other. Not thread-safe.
class HttpClient {
 public:
  explicit HttpClient(const HttpLimits& limits);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // HEAD: the declared length of the resource, -1 when none is declared.
  // A status other than 2xx is an error that names the status.
  [[nodiscard]] Result<std::int64_t> contentLength(const std::string& url);

  // GET with "Range: bytes=start-end" (both inclusive), the body written to
  // fd at fileOffset onwards. Succeeds only for a 206 whose Content-Range is
  // exactly the range asked for and whose body is exactly its length. Another
  // status fails with "server doesn't support range requests", and another
  // Content-Range fails too, both before anything is written (offRange).
  [[nodiscard]] Status fetchRange(const std::string& url, std::int64_t start, std::int64_t end, int fd,
                                  std::int64_t fileOffset, RangeReceipt& receipt);

 private:
  void* curl_;  // CURL*
  HttpLimits limits_;
};

}  // namespace kv::downloader

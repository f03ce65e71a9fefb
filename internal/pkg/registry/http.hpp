// One HTTP exchange with a registry, over libcurl. A response body can be
// streamed to a sink, so that a layer passes through in pieces and is never
// held whole; request bodies are at most one upload chunk.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/pkg/errors/errors.hpp"

namespace kv::registry {

// What an answer may bring to be held in memory: a manifest, an index, a
// token or an error text. Registries refuse manifests above 4 MiB, so an
// answer larger than this is not one of them.
inline constexpr std::size_t kMaxHeldBody = 4 << 20;
// The whole of an exchange whose answer is held; streams and uploads are
// bounded by the stall limit instead, as their size has no ceiling.
inline constexpr long kHeldExchangeSeconds = 120;

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD, POST, PUT, PATCH, DELETE
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent as is (not for GET and HEAD)
  // Streamed response body of a 2xx answer; other answers are kept in
  // `body` so their error text can be quoted.
  std::function<Status(const char* data, std::size_t size)> sink;
  std::size_t maxHeldBody = kMaxHeldBody;  // a held body beyond it fails the exchange
  bool followRedirects = false;
  bool httpsRedirectsOnly = false;  // for a request that carries credentials
  long connectTimeoutSeconds = 30;
  // The whole exchange; 0: kHeldExchangeSeconds for a GET or HEAD whose
  // answer is held, only the stall limit otherwise.
  long timeoutSeconds = 0;
};

struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, last value wins
  std::string body;

  std::string header(const std::string& lowerName) const {
    const auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
};

// Fails only when no answer came, a stream callback failed, or a held body
// outgrew its limit; any status is an answer. Loopback hosts bypass proxies;
// others honour the standard proxy environment.
[[nodiscard]] Result<HttpResponse> Perform(const HttpRequest& request);

// "host[:port]" of an http(s) URL, without user information.
std::string HostOfURL(const std::string& url);
// "host" of "host[:port]" ("::1" of "[::1]:5000").
std::string HostName(const std::string& hostPort);
// True only for the literal loopback addresses (127.0.0.0/8, ::1) and
// "localhost", with or without a port: a name that merely begins like one
// ("127.example.com") may resolve anywhere.
bool IsLoopbackHost(const std::string& hostPort);

}  // namespace kv::registry

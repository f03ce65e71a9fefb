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

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD, POST, PUT, PATCH, DELETE
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent as is (not for GET and HEAD)
  // Streamed response body of a 2xx answer; other answers are kept in
  // `body` so their error text can be quoted.
  std::function<Status(const char* data, std::size_t size)> sink;
  bool followRedirects = false;
  long connectTimeoutSeconds = 30;
  long timeoutSeconds = 0;  // the whole exchange; 0: only the stall limit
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

// Fails only when no answer came (or a stream callback failed); any status
// is an answer. Loopback hosts bypass proxies; others honour the standard
// proxy environment.
[[nodiscard]] Result<HttpResponse> Perform(const HttpRequest& request);

}  // namespace kv::registry

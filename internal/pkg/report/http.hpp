// The few HTTP GETs the inventory makes against the local registry.
#pragma once

#include <string>

#include "internal/pkg/errors/errors.hpp"

namespace kv::report {

struct HttpResponse {
  long status = 0;
  std::string body;      // empty unless asked for
  std::string nextLink;  // target of a `Link: <...>; rel="next"` header, as sent
};

// GET with the report's time limits (connect 5 s, whole request 30 s). The
// local registry is on loopback, so no proxy from the environment sees or
// answers these requests. Fails only when no response came.
[[nodiscard]] Result<HttpResponse> HttpGet(const std::string& url, bool readBody);

// Target of the rel="next" entry of a Link header value, or "".
std::string ParseNextLink(const std::string& linkHeader);

// The next page's URL: `link` resolved against `base` ("http://host:port").
// Only links on the same origin are followed; anything else gives "".
std::string ResolveSameOrigin(const std::string& base, const std::string& link);

}  // namespace kv::report

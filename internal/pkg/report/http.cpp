/*
 * Fetches registry pages and works out the URL of the page that follows. HttpGet runs the Link
 * header through ParseNextLink, and the inventory's page loop hands the result to
 * ResolveSameOrigin; an empty string from either ends the loop.
 */
#include "internal/pkg/report/http.hpp"

#include <cctype>

#include "internal/pkg/registry/http.hpp"
#include "internal/pkg/utils/strings.hpp"

namespace kv::report {

namespace {

// "http://host:port" of an absolute URL, or "" when it has none.
std::string originOf(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  const auto pathAt = url.find_first_of("/?#", scheme + 3);
  return url.substr(0, pathAt);
}

}  // namespace

std::string ParseNextLink(const std::string& linkHeader) {
  // Link: <url>; rel="next", <url2>; rel="prev"
  std::size_t at = 0;
  while (true) {
    const auto open = linkHeader.find('<', at);
    if (open == std::string::npos) return "";
    const auto close = linkHeader.find('>', open);
    if (close == std::string::npos) return "";
    const auto end = linkHeader.find('<', close);
    std::string params = linkHeader.substr(close + 1, end == std::string::npos ? std::string::npos : end - close - 1);
    // Only the parameters are lower-cased, so Rel="Next" matches while the returned URL keeps its
    // case.
    for (char& c : params) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (params.find("rel=\"next\"") != std::string::npos || params.find("rel=next") != std::string::npos) {
      return utils::TrimSpace(linkHeader.substr(open + 1, close - open - 1));
    }
    at = close;
  }
}

std::string ResolveSameOrigin(const std::string& base, const std::string& link) {
  if (link.empty()) return "";
  // "//host/x" names another host, so it is not appended to `base`; having no "://", it ends as
  // "".
  if (link.starts_with("/") && !link.starts_with("//")) return base + link;
  if (originOf(link) == base) return link;
  return "";
}

Result<HttpResponse> HttpGet(const std::string& url, bool readBody) {
  registry::HttpRequest request;
  request.url = url;
  request.connectTimeoutSeconds = 5;
  request.timeoutSeconds = 30;
  // The sink accepts and drops every chunk.
  if (!readBody) request.sink = [](const char*, std::size_t) -> Status { return {}; };
  KV_ASSIGN_OR_RETURN(auto answer, registry::Perform(request));
  return HttpResponse{answer.status, std::move(answer.body), ParseNextLink(answer.header("link"))};
}

}  // namespace kv::report

#include "internal/pkg/report/http.hpp"

#include <cctype>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "internal/pkg/utils/curl_trust.hpp"

namespace kv::report {

namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t dropBody(char*, size_t size, size_t count, void*) { return size * count; }

bool startsWithNoCase(const std::string& s, const std::string& prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

size_t collectLink(char* data, size_t size, size_t count, void* user) {
  std::string line(data, size * count);
  if (startsWithNoCase(line, "link:")) {
    auto* out = static_cast<std::string*>(user);
    std::string next = ParseNextLink(line.substr(5));
    if (!next.empty()) *out = next;
  }
  return size * count;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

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
    for (char& c : params) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (params.find("rel=\"next\"") != std::string::npos || params.find("rel=next") != std::string::npos) {
      return trim(linkHeader.substr(open + 1, close - open - 1));
    }
    at = close;
  }
}

std::string ResolveSameOrigin(const std::string& base, const std::string& link) {
  if (link.empty()) return "";
  if (link.starts_with("/") && !link.starts_with("//")) return base + link;
  if (originOf(link) == base) return link;
  return "";
}

Result<HttpResponse> HttpGet(const std::string& url, bool readBody) {
  initCurlOnce();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return fail("failed to create HTTP request");

  HttpResponse resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (auto trusted = utils::ApplyHostTrust(c, url); !trusted) {
    return failf("Get \"%s\": %s", url, trusted.error().message());
  }
  if (readBody) {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.body);
  } else {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &dropBody);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &collectLink);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp.nextLink);

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    return failf("Get \"%s\": %s", url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace kv::report

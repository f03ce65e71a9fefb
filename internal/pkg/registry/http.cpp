/*
 * Carries out one HTTP exchange over libcurl and sorts host names into loopback and other. Perform
 * sets up a fresh handle and lets libcurl call onHeader and onBody, which fill a shared Exchange
 * on its stack. The status that onHeader reads decides whether onBody streams to the sink or holds
 * the bytes, and an error kept by onBody takes precedence over libcurl's own.
 */
#include "internal/pkg/registry/http.hpp"

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>

#include <fmt/format.h>

#include "internal/pkg/utils/curl_trust.hpp"
#include "internal/pkg/utils/strings.hpp"

namespace kv::registry {
namespace {

// Global setup must be complete before handles are used from several threads; call_once makes
// latecomers wait for it.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks share during one exchange.
struct Exchange {
  const HttpRequest& request;
  HttpResponse response;
  std::optional<Error> streamError;  // a failed sink
};

// Called by libcurl for each header line, which is not null-terminated. Returning anything but the
// full length would abort the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A redirect's or a 100-continue's headers are not the answer's; the
    // status is read here because the body callback needs it.
    ex->response.headers.clear();
    const auto space = line.find(' ');
    // From "HTTP/1.1 404 Not Found" strtol reads 404 and stops at the next space.
    if (space != std::string::npos) ex->response.status = std::strtol(line.c_str() + space + 1, nullptr, 10);
    return size * count;
  }
  const auto colon = line.find(':');
  // The blank line that ends the headers has no colon and is passed over.
  if (colon == std::string::npos) return size * count;
  std::string name = line.substr(0, colon);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ex->response.headers[name] = utils::TrimSpace(line.substr(colon + 1));
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  // The status line came before the body; only a success is streamed.
  const long status = ex->response.status;
  if (ex->request.sink && status >= 200 && status < 300) {
    if (auto s = ex->request.sink(data, n); !s) {
      // libcurl would report only a generic write error, so the sink's own error is kept for
      // Perform to return.
      ex->streamError = s.error();
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  // Checked before appending, so the held body never exceeds the limit; one of exactly that size
  // is accepted.
  if (ex->response.body.size() + n > ex->request.maxHeldBody) {
    ex->streamError =
        Error(fmt::format("{} \"{}\": the answer (HTTP {}) is larger than {} bytes, more than a "
                          "manifest, token or error text can be",
                          ex->request.method, ex->request.url, status, ex->request.maxHeldBody));
    return CURL_WRITEFUNC_ERROR;
  }
  ex->response.body.append(data, n);
  return n;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// HEAD needs NOBODY, since with only the method name changed libcurl would wait for a body. The
// other methods send r.body without libcurl copying it, so the request must live until the
// transfer ends. The explicit size lets the body contain zero bytes.
void setMethod(CURL* c, const HttpRequest& r) {
  if (r.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (r.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  }
}

}  // namespace

Result<HttpResponse> Perform(const HttpRequest& r) {
  initCurlOnce();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return fail("failed to create HTTP request");
  CURL* c = curl.get();
  Exchange ex{r, {}, std::nullopt};
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistFree> headers;
  // curl_slist_append returns the list's head, so ownership is released to the call and taken back
  // from its result.
  for (const auto& h : r.headers) headers.reset(curl_slist_append(headers.release(), h.c_str()));
  // A chunk must not wait for a 100-continue that some servers never send.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, r.httpsRedirectsOnly ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, r.connectTimeoutSeconds);
  const bool held = !r.sink && (r.method == "GET" || r.method == "HEAD");
  // An explicit timeout wins. Otherwise a manifest GET gets 120 seconds, while a streamed GET or a
  // PATCH gets 0, which libcurl takes as no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, r.timeoutSeconds != 0 ? r.timeoutSeconds : held ? kHeldExchangeSeconds : 0L);
  // A stalled transfer fails instead of hanging the install.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  // Together with the line above: less than 1024 bytes per second for 60 seconds ends the
  // transfer.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, r.followRedirects ? 1L : 0L);
  // "*" turns proxies off for this handle, whatever the environment says.
  if (IsLoopbackHost(HostOfURL(r.url))) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (auto trusted = utils::ApplyHostTrust(c, r.url); !trusted) {
    return failf("%s \"%s\": %s", r.method, r.url, trusted.error().message());
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  setMethod(c, r);

  const CURLcode rc = curl_easy_perform(c);
  if (ex.streamError) return std::unexpected(*ex.streamError);
  // libcurl does not always fill the buffer; the code's general text stands in when it is empty.
  if (rc != CURLE_OK) return failf("%s \"%s\": %s", r.method, r.url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.response.status);
  return std::move(ex.response);
}

std::string HostOfURL(const std::string& url) {
  const auto scheme = url.find("://");
  std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  return rest;
}

// An IPv6 address needs its brackets: a bare "::1" is cut at its first colon and leaves an empty
// name. An unclosed bracket returns the input whole, which parses as no address.
std::string HostName(const std::string& hostPort) {
  if (hostPort.starts_with("[")) {
    const auto close = hostPort.find(']');
    return close == std::string::npos ? hostPort : hostPort.substr(1, close - 1);
  }
  return hostPort.substr(0, hostPort.find(':'));
}

bool IsLoopbackHost(const std::string& hostPort) {
  const std::string host = HostName(hostPort);
  if (::strcasecmp(host.c_str(), "localhost") == 0) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace kv::registry

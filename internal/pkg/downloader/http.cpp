/*
 * Carries out the two requests of a download on one reusable libcurl handle: a HEAD that learns
 * the size, and a GET of one byte range written straight into a file descriptor. Each request sets
 * the handle's options anew, because the handle keeps them from one transfer to the next. During a
 * GET, libcurl passes the body to a callback that shares a stack-held state with the calling
 * method. The callback checks the response before the first write, stops the transfer on a bad
 * answer and records why. The method then turns that state into a receipt and a status.
 */
#include "internal/pkg/downloader/http.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/core.h>

#include "internal/pkg/utils/curl_trust.hpp"

namespace kv::downloader {
namespace {

constexpr const char* kNoRangeSupport = "server doesn't support range requests";

void globalInit() {
  // Clients may be constructed on several threads at once; call_once lets one of them initialise
  // libcurl while the others wait for it to finish.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl reads the proxy variables itself; loopback is kept off the proxy
// the way the usual HTTP clients do, on top of whatever no_proxy says.
std::string noProxyList() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  std::string list = env != nullptr ? env : "";
  // libcurl takes "*" as "no proxy for any host" only when it is the entire list, so appending to
  // it would cancel that meaning.
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

std::optional<std::int64_t> toInt(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: "19x", an empty string and a value beyond 64 bits all give
  // nullopt.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// "bytes 10-19/100" (or ".../*"): true when it names exactly start-end.
bool rangeMatches(std::string_view header, std::int64_t start, std::int64_t end) {
  constexpr std::string_view kUnit = "bytes ";
  if (!header.starts_with(kUnit)) return false;
  header.remove_prefix(kUnit.size());
  const auto dash = header.find('-');
  const auto slash = header.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  auto first = toInt(header.substr(0, dash));
  auto last = toInt(header.substr(dash + 1, slash - dash - 1));
  return first && last && *first == start && *last == end;
}

// State of one ranged GET, shared by fetchRange and the callback through a pointer. The callback
// can only tell libcurl to stop, so the real cause travels back in `error`.
struct Sink {
  CURL* curl = nullptr;
  int fd = -1;
  std::int64_t fileOffset = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t written = 0;
  bool checked = false;
  bool offRange = false;
  std::optional<Error> error;

  std::int64_t expected() const { return end - start + 1; }
};

// Runs once the headers of the final response are in, before any byte is
// written: a response that is not the asked range must leave no trace. Bytes
// other than those asked for (a whole body, another range) mark the answer
// off-range; an error status does not, as it says nothing about the range.
Status checkResponse(Sink& s) {
  long status = 0;
  curl_easy_getinfo(s.curl, CURLINFO_RESPONSE_CODE, &status);
  // Provisional for a 206: it stays true through the failing returns below and is cleared only
  // once Content-Range has matched.
  s.offRange = status == 200 || status == 206;
  if (status != 206) return fail(kNoRangeSupport);
  curl_header* h = nullptr;
  // The -1 selects the last request of a redirect chain, so headers of the redirects themselves
  // are not consulted.
  if (curl_easy_header(s.curl, "Content-Range", 0, CURLH_HEADER, -1, &h) != CURLHE_OK) {
    return failf("206 response without Content-Range for bytes=%d-%d", s.start, s.end);
  }
  if (!rangeMatches(h->value, s.start, s.end)) {
    return failf("unexpected Content-Range \"%s\" for bytes=%d-%d", h->value, s.start, s.end);
  }
  s.offRange = false;
  return {};
}

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto& s = *static_cast<Sink*>(userdata);
  const size_t len = size * count;
  if (!s.checked) {
    if (auto ok = checkResponse(s); !ok) {
      // Returning fewer bytes than were passed in makes libcurl abort the transfer.
      s.error = ok.error();
      return 0;
    }
    s.checked = true;
  }
  // An oversized buffer is refused whole, so nothing lands past the range. With 10 bytes asked for
  // and 8 written, a buffer of 4 gives 12 > 10 and none of it is stored.
  if (s.written + static_cast<std::int64_t>(len) > s.expected()) {
    s.error = Error(fmt::format("server sent more than the {} bytes asked for", s.expected()));
    return 0;
  }
  size_t done = 0;
  while (done < len) {
    // Writing at an explicit offset leaves the descriptor's file position alone, so pieces of one
    // chunk can share it.
    ssize_t n = ::pwrite(s.fd, data + done, len - done,
                         static_cast<off_t>(s.fileOffset + s.written) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      s.error = errnoError("write part file");
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  // Counted only after the entire buffer is in; if a write fails midway, the count understates
  // what the file holds, never overstates it.
  s.written += static_cast<std::int64_t>(len);
  return len;
}

size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

Error curlError(CURLcode rc, const char* detail) {
  return Error(detail != nullptr && *detail != '\0' ? std::string(detail) : curl_easy_strerror(rc));
}

}  // namespace

HttpClient::HttpClient(const HttpLimits& limits) : limits_(limits) {
  globalInit();
  curl_ = curl_easy_init();
}

HttpClient::~HttpClient() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

namespace {

void setCommon(CURL* c, const HttpLimits& limits, const std::string& url, char* errbuf) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which is unsafe with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  const std::string noProxy = noProxyList();
  curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());  // copied by libcurl
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedLimit);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.lowSpeedTime.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "korvanta-downloader");
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
  // libcurl may fail without writing a message; the empty string then makes curlError fall back to
  // the generic text.
  errbuf[0] = '\0';
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
}

}  // namespace

Result<std::int64_t> HttpClient::contentLength(const std::string& url) {
  auto* c = static_cast<CURL*>(curl_);
  if (c == nullptr) return fail("cannot create an HTTP client");
  KV_TRY(utils::ApplyHostTrust(c, url));
  char errbuf[CURL_ERROR_SIZE];
  setCommon(c, limits_, url, errbuf);
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  // A leftover range could make the server declare the length of that part instead of the whole
  // resource.
  curl_easy_setopt(c, CURLOPT_RANGE, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discardBody);
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) return std::unexpected(curlError(rc, errbuf));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return failf("unexpected HTTP status %d", status);
  curl_off_t length = -1;
  curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  return static_cast<std::int64_t>(length);
}

Status HttpClient::fetchRange(const std::string& url, std::int64_t start, std::int64_t end, int fd,
                              std::int64_t fileOffset, RangeReceipt& receipt) {
  auto* c = static_cast<CURL*>(curl_);
  if (c == nullptr) return fail("cannot create an HTTP client");
  KV_TRY(utils::ApplyHostTrust(c, url));
  char errbuf[CURL_ERROR_SIZE];
  setCommon(c, limits_, url, errbuf);
  // Also undoes the NOBODY that an earlier contentLength left on the handle.
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  const std::string range = fmt::format("{}-{}", start, end);
  curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
  Sink sink{.curl = c, .fd = fd, .fileOffset = fileOffset, .start = start, .end = end};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(c);
  // The error buffer and the sink live on this stack frame while the handle outlives it, so their
  // pointers must not stay behind.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_RANGE, nullptr);
  if (rc == CURLE_OK && !sink.checked && !sink.error) {  // a 206 with an empty body
    // An error status without a body comes here too; unchecked, it would be reported below as a
    // range that ended early.
    if (auto ok = checkResponse(sink); !ok) sink.error = ok.error();
  }
  // Filled in before the error returns below, so the caller learns how many bytes were kept even
  // when the transfer failed.
  receipt = RangeReceipt{sink.written, sink.offRange};
  // Tested before rc, since an abort by the callback shows there only as a generic write error.
  if (sink.error) return std::unexpected(*sink.error);
  if (rc != CURLE_OK) return std::unexpected(curlError(rc, errbuf));
  if (sink.written != sink.expected()) {
    return failf("range bytes=%d-%d ended after %d of %d bytes", start, end, sink.written, sink.expected());
  }
  return {};
}

}  // namespace kv::downloader

/*
 * Turns registry operations into HTTP requests and reads their answers. An operation that takes a
 * repository name checks it, builds the URL and goes through send, which adds the authorization
 * its scope has earned and answers a 401 once. An upload starts with StartUpload, whose BlobUpload
 * gathers bytes into chunks, sends each as a PATCH and commits with a PUT, going each time to the
 * last Location the registry gave. A BlobUpload keeps a reference to its Client, so the Client
 * must outlive it.
 */
#include "internal/pkg/registry/client.hpp"

#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/pkg/registry/manifest.hpp"

namespace kv::registry {
namespace {

// The scope is also the key under which Authorizer keeps a header, so what was earned for pulling
// from a repository is not sent for a push to it: the two strings differ.
std::string pullScope(const std::string& repository) { return "repository:" + repository + ":pull"; }
std::string pushScope(const std::string& repository) { return "repository:" + repository + ":pull,push"; }

bool ok(const HttpResponse& r) { return r.status >= 200 && r.status < 300; }

// Names go into URL paths unescaped, so this must run before url(). An empty reference means there
// is none to check. A digest passes only through ValidDigest, as a tag cannot contain ":".
Status checkNames(const std::string& repository, const std::string& reference = "") {
  if (!ValidRepository(repository)) return failf("invalid repository name \"%s\"", repository);
  if (!reference.empty() && !ValidTag(reference) && !ValidDigest(reference)) {
    return failf("invalid reference \"%s\"", reference);
  }
  return {};
}

}  // namespace

bool ValidRepository(const std::string& name) {
  // Separators stand only between runs of letters and digits: "a__b" and "a--b" match, "a___b",
  // "-a" and "a//b" do not. The length is tested first, so the expression never runs on an
  // overlong name.
  static const std::regex kName("[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*(?:/[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*)*");
  return name.size() <= 255 && std::regex_match(name, kName);
}

bool ValidTag(const std::string& tag) {
  // One to 128 characters, the first neither "." nor "-", so ".." can never become a path segment.
  static const std::regex kTag("[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}");
  return std::regex_match(tag, kTag);
}

std::string DescribeFailure(const HttpResponse& r) {
  std::string text = fmt::format("HTTP {}", r.status);
  // Parsing without exceptions turns a body that is not JSON, such as a proxy's HTML page, into a
  // value that is no object; the text is then just "HTTP 502".
  const auto body = nlohmann::json::parse(r.body, nullptr, false);
  if (body.is_object() && body.contains("errors") && body["errors"].is_array()) {
    for (const auto& e : body["errors"]) {
      if (e.is_object()) text += fmt::format(": {}: {}", e.value("code", ""), e.value("message", ""));
    }
  }
  return text;
}

// auth_ reads base_ in the initializer list, which works because base_ is declared before it.
// Trailing slashes are dropped since the paths given to url() begin with one.
Client::Client(std::string base, Credentials credentials, std::size_t chunkSize)
    : base_(std::move(base)), chunkSize_(chunkSize), auth_(std::move(credentials), HostOfURL(base_)) {
  while (base_.ends_with("/")) base_.pop_back();
}

std::string Client::BaseFor(const std::string& host) { return (IsLoopbackHost(host) ? "http://" : "https://") + host; }

// A Location header may hold a full URL or only a path; both are accepted here, so an upload can
// pass on what it was given.
std::string Client::url(const std::string& pathOrLocation) const {
  if (pathOrLocation.starts_with("http://") || pathOrLocation.starts_with("https://")) return pathOrLocation;
  return base_ + pathOrLocation;
}

Result<HttpResponse> Client::send(HttpRequest request, const std::string& scope) const {
  // The request is kept, not copied, for the second try: a chunk is large.
  const bool hadAuth = !auth_.headerFor(scope).empty();
  if (hadAuth) request.headers.push_back(auth_.headerFor(scope));
  // Perform takes the request by const reference, so its body is still whole for a second try. A
  // sink gets nothing from the 401, as only 2xx bodies are streamed, so it sees the bytes of one
  // answer.
  KV_ASSIGN_OR_RETURN(HttpResponse resp, Perform(request));
  if (resp.status != 401) return resp;
  const auto challenge = ParseChallenge(resp.header("www-authenticate"));
  // Without a readable challenge there is nothing to answer, and the caller gets the 401 as an
  // ordinary response.
  if (!challenge) return resp;
  KV_TRY_WRAP(auth_.answer(*challenge, scope), "authentication failed");
  // The stale authorization was pushed last, so pop_back removes exactly that; left in, the
  // request would carry two.
  if (hadAuth) request.headers.pop_back();
  request.headers.push_back(auth_.headerFor(scope));
  // A second 401 is returned as it is, which keeps wrong credentials from looping.
  return Perform(request);
}

Status Client::Ping() const {
  KV_ASSIGN_OR_RETURN(HttpResponse resp, send({.url = url("/v2/")}, ""));
  // Tested before ok() so that a 401 left after send's second try gets its own message.
  if (resp.status == 401) return fail("wrong user name or password");
  if (!ok(resp)) return failf("GET %s: %s", url("/v2/"), DescribeFailure(resp));
  return {};
}

Result<BlobCheck> Client::CheckBlob(const std::string& repository, const std::string& digest) const {
  KV_TRY(checkNames(repository, digest));
  const std::string u = url(fmt::format("/v2/{}/blobs/{}", repository, digest));
  KV_ASSIGN_OR_RETURN(HttpResponse resp, send({.method = "HEAD", .url = u, .followRedirects = true}, pullScope(repository)));
  // Three outcomes are kept apart: 404 is a plain absence, a 5xx is reported as broken so that the
  // caller may send the blob again, and other failures, such as 403, are errors. A 500 gives
  // present = false and broken = "HEAD <url>: HTTP 500".
  if (resp.status == 404) return BlobCheck{};
  if (resp.status >= 500) return BlobCheck{false, fmt::format("HEAD {}: {}", u, DescribeFailure(resp))};
  if (!ok(resp)) return failf("HEAD %s: %s", u, DescribeFailure(resp));
  return BlobCheck{true, ""};
}

Result<bool> Client::HasBlob(const std::string& repository, const std::string& digest) const {
  KV_ASSIGN_OR_RETURN(BlobCheck check, CheckBlob(repository, digest));
  if (!check.broken.empty()) return fail(check.broken);
  return check.present;
}

Error UploadFailure(const std::string& repository, const std::string& digest, const BlobCheck& check,
                    const Error& cause) {
  if (check.broken.empty()) return cause;
  return Error(fmt::format("blob {} of repository {} is broken in the registry ({}), and sending it again failed: {}",
                           digest, repository, check.broken, cause.message()));
}

Status Client::PutBlob(const std::string& repository, std::string_view bytes,
                       const std::string& expectedDigest) const {
  KV_ASSIGN_OR_RETURN(auto upload, StartUpload(repository));
  // If this or finish fails, leaving the function destroys the upload, and its destructor cancels
  // the session.
  KV_TRY(upload->write(bytes.data(), bytes.size()));
  KV_ASSIGN_OR_RETURN(std::string digest, upload->finish(expectedDigest));
  return {};
}

Result<std::unique_ptr<BlobUpload>> Client::StartUpload(const std::string& repository) const {
  KV_TRY(checkNames(repository));
  const std::string u = url(fmt::format("/v2/{}/blobs/uploads/", repository));
  KV_ASSIGN_OR_RETURN(HttpResponse resp, send({.method = "POST", .url = u}, pushScope(repository)));
  const std::string location = resp.header("location");
  // A 202 without a Location is a failure too, as there would be no address to send the chunks to.
  if (resp.status != 202 || location.empty()) return failf("POST %s: %s", u, DescribeFailure(resp));
  // The constructor is private and open to Client as a friend; std::make_unique could not call it.
  return std::unique_ptr<BlobUpload>(new BlobUpload(*this, repository, location, chunkSize_));
}

// The bytes are not hashed here. A caller that needs them to match the digest must check them
// itself, as CopyBlob does through BlobUpload::finish.
Status Client::GetBlob(const std::string& repository, const std::string& digest,
                       const std::function<Status(const char*, std::size_t)>& sink) const {
  KV_TRY(checkNames(repository, digest));
  const std::string u = url(fmt::format("/v2/{}/blobs/{}", repository, digest));
  KV_ASSIGN_OR_RETURN(HttpResponse resp,
                      send({.url = u, .sink = sink, .followRedirects = true}, pullScope(repository)));
  if (!ok(resp)) return failf("GET %s: %s", u, DescribeFailure(resp));
  return {};
}

Result<Manifest> Client::GetManifest(const std::string& repository, const std::string& reference) const {
  KV_TRY(checkNames(repository, reference));
  const std::string u = url(fmt::format("/v2/{}/manifests/{}", repository, reference));
  KV_ASSIGN_OR_RETURN(HttpResponse resp, send({.url = u, .headers = {ManifestAccept()}}, pullScope(repository)));
  if (!ok(resp)) return failf("GET %s: %s", u, DescribeFailure(resp));
  Manifest m{resp.header("content-type"), std::move(resp.body), ""};
  // The digest is computed from the received bytes, not taken from a header. When the reference is
  // itself a digest the two must agree; for a tag the result is only recorded.
  m.digest = utils::Sha256Digest(m.bytes);
  if (ValidDigest(reference) && m.digest != reference) {
    return failf("GET %s: the manifest's digest is %s", u, m.digest);
  }
  return m;
}

Status Client::PutManifest(const std::string& repository, const std::string& reference,
                           const Manifest& manifest) const {
  KV_TRY(checkNames(repository, reference));
  const std::string u = url(fmt::format("/v2/{}/manifests/{}", repository, reference));
  HttpRequest req{.method = "PUT", .url = u, .headers = {"Content-Type: " + manifest.mediaType}, .body = manifest.bytes};
  KV_ASSIGN_OR_RETURN(HttpResponse resp, send(std::move(req), pushScope(repository)));
  if (!ok(resp)) return failf("PUT %s: %s", u, DescribeFailure(resp));
  return {};
}

// ---------------------------------------------------------------------------

BlobUpload::BlobUpload(const Client& client, std::string repository, std::string location, std::size_t chunkSize)
    : client_(client), repository_(std::move(repository)), location_(std::move(location)), chunkSize_(chunkSize) {
  chunk_.reserve(chunkSize_);
}

// done_ is set only after the commit succeeded, so an error return, a digest mismatch or an
// abandoned upload ends here in a DELETE. Its result is dropped, as a destructor has no way to
// report it.
BlobUpload::~BlobUpload() {
  // An upload left behind holds the registry's temporary space until it expires.
  if (!done_) (void)client_.send({.method = "DELETE", .url = client_.url(location_)}, pushScope(repository_));
}

// Fills the chunk and sends it whenever it is full. With a chunk size of 4 and 3 bytes held,
// writing 6 takes 1 and flushes, takes 4 and flushes, then keeps 1. The chunk size must be above
// zero, or the loop would not advance. The hash covers all the input before any is sent, so after
// a failure the upload must be given up, not written to again.
Status BlobUpload::write(const char* data, std::size_t size) {
  sha_.update(data, size);
  while (size > 0) {
    const std::size_t take = std::min(size, chunkSize_ - chunk_.size());
    chunk_.append(data, take);
    data += take;
    size -= take;
    if (chunk_.size() == chunkSize_) KV_TRY(flush());
  }
  return {};
}

Status BlobUpload::flush() {
  if (chunk_.empty()) return {};
  // Both ends of the range are inclusive: 4 bytes at offset 8 are "8-11". An empty chunk has no
  // such range, hence the return above.
  const std::string range = fmt::format("Content-Range: {}-{}", offset_, offset_ + chunk_.size() - 1);
  HttpRequest req{.method = "PATCH",
                  .url = client_.url(location_),
                  .headers = {"Content-Type: application/octet-stream", range},
                  .body = std::move(chunk_)};
  // Read before the request is moved away; offset_ needs it after the answer.
  const std::size_t sent = req.body.size();
  KV_ASSIGN_OR_RETURN(HttpResponse resp, client_.send(std::move(req), pushScope(repository_)));
  // The chunk's buffer left with the request, so the string is put back into a known empty state
  // with its capacity restored.
  chunk_.clear();
  chunk_.reserve(chunkSize_);
  if (resp.status != 202) return failf("PATCH upload of %s: %s", repository_, DescribeFailure(resp));
  // The registry may name a new address after each chunk, and the next request must go there. The
  // offset advances only once the chunk was accepted.
  if (const std::string next = resp.header("location"); !next.empty()) location_ = next;
  offset_ += static_cast<std::int64_t>(sent);
  return {};
}

Result<std::string> BlobUpload::finish(const std::string& expectedDigest) {
  // The last partial chunk goes out first. An empty blob sends no PATCH at all, only the closing
  // PUT.
  KV_TRY(flush());
  const std::string digest = "sha256:" + sha_.hex();
  // Returning here leaves done_ false, so the destructor cancels the session.
  if (!expectedDigest.empty() && digest != expectedDigest) {
    return failf("content digest %s does not match the expected %s", digest, expectedDigest);
  }
  std::string u = client_.url(location_);
  // The Location may already carry a query, which must be kept: "/u/1?s=x" becomes
  // "/u/1?s=x&digest=sha256:...".
  u += (u.find('?') == std::string::npos ? "?" : "&") + std::string("digest=") + digest;
  KV_ASSIGN_OR_RETURN(HttpResponse resp, client_.send({.method = "PUT", .url = u}, pushScope(repository_)));
  if (resp.status != 201) return failf("PUT upload of %s: %s", repository_, DescribeFailure(resp));
  done_ = true;
  return digest;
}

}  // namespace kv::registry

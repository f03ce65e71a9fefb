/*
 * Puts a minimal image into a registry with three HTTP requests: open a blob upload, send the
 * config blob, then store a manifest that refers to it. The upload address comes from the Location
 * header of the first reply, which the header callback saves for the second request. The blob's
 * SHA-256 digest ties the steps together, as it completes the upload and is repeated in the
 * manifest. Transport errors and unexpected statuses both end the push with an error.
 */
#include "tests/pkg/report/registry_push.hpp"

#include <curl/curl.h>
#include <fmt/core.h>
#include <openssl/evp.h>

namespace kv::testing {

namespace {

struct Reply {
  long status = 0;
  std::string location;
};

// curl treats any count other than the full one as a write error, and without a callback it would
// print the body to stdout.
size_t dropBody(char*, size_t size, size_t count, void*) { return size * count; }

// curl passes one header line per call, not null-terminated. "Location: /v2/x\r\n" is stored as
// "/v2/x"; the name is compared without regard to case.
size_t collectLocation(char* data, size_t size, size_t count, void* user) {
  std::string line(data, size * count);
  if (line.size() > 9 && strncasecmp(line.c_str(), "location:", 9) == 0) {
    std::string v = line.substr(9);
    v.erase(0, v.find_first_not_of(" \t"));
    v.erase(v.find_last_not_of(" \t\r\n") + 1);
    *static_cast<std::string*>(user) = v;
  }
  return size * count;
}

Result<Reply> request(const std::string& method, const std::string& url, const std::string& body,
                      const std::string& contentType) {
  CURL* c = curl_easy_init();
  if (!c) return fail("curl_easy_init failed");
  Reply reply;
  curl_slist* headers = nullptr;
  if (!contentType.empty()) headers = curl_slist_append(headers, ("Content-Type: " + contentType).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  // CUSTOMREQUEST changes only the method word, so the body is set here. curl does not copy it;
  // body must live until the transfer ends.
  if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &dropBody);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &collectLocation);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.location);
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  // An HTTP error status still counts as a completed transfer, so callers check status themselves.
  if (rc != CURLE_OK) return failf("%s %s: %s", method, url, curl_easy_strerror(rc));
  return reply;
}

std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

}  // namespace

Status PushImage(const std::string& base, const std::string& name, const std::string& tag) {
  // Name and tag are part of the config, so different tags get different digests.
  const std::string config = fmt::format(
      R"({{"architecture":"amd64","os":"linux","config":{{}},"rootfs":{{"type":"layers","diff_ids":[]}},"created":"2024-01-01T00:00:00Z","comment":"{}:{}"}})",
      name, tag);
  const std::string digest = "sha256:" + sha256Hex(config);

  KV_ASSIGN_OR_RETURN(auto start, request("POST", base + "/v2/" + name + "/blobs/uploads/", "", ""));
  if (start.status != 202) return failf("blob upload start for %s: HTTP %d", name, start.status);
  std::string put = start.location;
  if (put.starts_with("/")) put = base + put;
  // The location may already carry a query, in which case the digest is joined with "&" instead of
  // "?".
  put += (put.find('?') == std::string::npos ? "?" : "&") + std::string("digest=") + digest;
  KV_ASSIGN_OR_RETURN(auto blob, request("PUT", put, config, "application/octet-stream"));
  if (blob.status != 201) return failf("blob upload for %s: HTTP %d", name, blob.status);

  const std::string manifest = fmt::format(
      R"({{"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json",)"
      R"("config":{{"mediaType":"application/vnd.docker.container.image.v1+json","size":{},"digest":"{}"}},"layers":[]}})",
      config.size(), digest);
  KV_ASSIGN_OR_RETURN(auto man, request("PUT", base + "/v2/" + name + "/manifests/" + tag, manifest,
                                        "application/vnd.docker.distribution.manifest.v2+json"));
  if (man.status != 201) return failf("manifest %s:%s: HTTP %d", name, tag, man.status);
  return {};
}

}  // namespace kv::testing

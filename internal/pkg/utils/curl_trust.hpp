// Points a libcurl handle at the host's CA certificates (see trust.hpp).
// Header-only, for the units that link libcurl.
#pragma once

#include <curl/curl.h>

#include <string>

#include "internal/pkg/utils/trust.hpp"

namespace kv::utils {

// Set for plain URLs too, since a redirect may lead to HTTPS; only an HTTPS
// URL fails when the host has no CA certificates.
[[nodiscard]] inline Status ApplyHostTrust(CURL* c, const std::string& url) {
  auto store = HostTrustStore();
  if (!store) {
    if (url.starts_with("https://")) return std::unexpected(store.error());
    return {};
  }
  curl_easy_setopt(c, CURLOPT_CAINFO, store->file.empty() ? nullptr : store->file.c_str());
  curl_easy_setopt(c, CURLOPT_CAPATH, store->dir.empty() ? nullptr : store->dir.c_str());
  return {};
}

}  // namespace kv::utils

/*
 * Picks the CA bundle or folder that HTTPS is to use. FindTrustStore does the choosing through the
 * callbacks of a TrustProbe, so it touches neither the environment nor the disk itself.
 * HostTrustStore supplies callbacks for the real host and keeps the one answer for the life of the
 * process.
 */
#include "internal/pkg/utils/trust.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace kv::utils {

const std::vector<std::string>& StandardTrustFiles() {
  static const std::vector<std::string> files = {
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch
      "/etc/pki/tls/certs/ca-bundle.crt",                   // RHEL, Fedora, Rocky
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7 and later
      "/etc/ssl/ca-bundle.pem",                             // openSUSE, SLES
      "/etc/ssl/cert.pem",                                  // Alpine
  };
  return files;
}

const std::vector<std::string>& StandardTrustDirs() {
  static const std::vector<std::string> dirs = {
      "/etc/ssl/certs",                // Debian, Ubuntu, openSUSE, Alpine
      "/etc/pki/tls/certs",            // RHEL, Fedora, Rocky
      "/var/lib/ca-certificates/pem",  // openSUSE
  };
  return dirs;
}

Result<TrustStore> FindTrustStore(const TrustProbe& probe) {
  const char* envFile = probe.getenv("SSL_CERT_FILE");
  const char* envDir = probe.getenv("SSL_CERT_DIR");
  // An empty variable counts as unset. One set variable settles the search: the standard places
  // are then skipped, and the field of the other variable stays empty.
  if ((envFile != nullptr && *envFile != '\0') || (envDir != nullptr && *envDir != '\0')) {
    TrustStore store;
    if (envFile != nullptr && *envFile != '\0') {
      // A bad path is an error rather than a reason to fall back, so a mistyped setting does not
      // quietly select another bundle.
      if (!probe.isFile(envFile)) return failf("SSL_CERT_FILE names %s, which is not a readable file", envFile);
      store.file = envFile;
    }
    if (envDir != nullptr && *envDir != '\0') {
      if (!probe.isDir(envDir)) return failf("SSL_CERT_DIR names %s, which is not a folder", envDir);
      store.dir = envDir;
    }
    return store;
  }
  // Every bundle file is tried before any folder, so a host with both gets the file.
  for (const auto& f : StandardTrustFiles()) {
    if (probe.isFile(f)) return TrustStore{.file = f, .dir = ""};
  }
  for (const auto& d : StandardTrustDirs()) {
    if (probe.isDir(d)) return TrustStore{.file = "", .dir = d};
  }
  std::string tried;
  for (const auto* list : {&StandardTrustFiles(), &StandardTrustDirs()}) {
    for (const auto& p : *list) tried += (tried.empty() ? "" : ", ") + p;
  }
  return failf(
      "no CA certificates for HTTPS: none of %s exists; install the CA certificates package or set SSL_CERT_FILE",
      tried);
}

Result<TrustStore> HostTrustStore() {
  static std::once_flag once;
  // Result needs an initial state, so this placeholder failure stands until call_once replaces it.
  // A failed search is kept too: certificates installed later are seen only by a new process.
  static Result<TrustStore> found = fail("");
  std::call_once(once, [] {
    found = FindTrustStore({
        .getenv = [](const char* name) { return std::getenv(name); },
        .isFile =
            [](const std::string& p) {
              struct stat st {};
              // stat follows symbolic links, so a link to a readable bundle passes.
              return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), R_OK) == 0;
            },
        .isDir =
            [](const std::string& p) {
              struct stat st {};
              return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            },
    });
  });
  return found;
}

}  // namespace kv::utils

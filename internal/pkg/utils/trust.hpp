// Where HTTPS finds the certificates it trusts. The executable is static and
// carries no distribution's CA path, so the bundle is looked up at run time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/pkg/errors/errors.hpp"

namespace kv::utils {

struct TrustStore {
  std::string file;  // a PEM bundle, or empty
  std::string dir;   // a hashed certificate folder, or empty
};

// The places tried, in order, after SSL_CERT_FILE and SSL_CERT_DIR: the
// bundles of Debian/Ubuntu/Arch, RHEL/Fedora/Rocky, openSUSE and Alpine, then
// the folder forms.
const std::vector<std::string>& StandardTrustFiles();
const std::vector<std::string>& StandardTrustDirs();

struct TrustProbe {
  std::function<const char*(const char*)> getenv;
  std::function<bool(const std::string&)> isFile;  // a readable regular file
  std::function<bool(const std::string&)> isDir;
};

// SSL_CERT_FILE / SSL_CERT_DIR when set (an unusable one is an error naming
// it), else the first standard bundle or folder that exists. Fails with one
// line naming every place tried when there is none.
[[nodiscard]] Result<TrustStore> FindTrustStore(const TrustProbe& probe);
// The same against this host, looked up once per process.
[[nodiscard]] Result<TrustStore> HostTrustStore();

}  // namespace kv::utils

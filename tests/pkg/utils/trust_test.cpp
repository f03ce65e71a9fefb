// Finding the CA certificates of whatever distribution the tool runs on.
#include "internal/pkg/utils/trust.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace kv::utils {
namespace {

struct Case {
  std::string name;
  std::map<std::string, std::string> env;
  std::set<std::string> files, dirs;
  std::string wantFile, wantDir, wantError;
};

TEST(TrustStoreTest, FindsTheBundleOfEachDistribution) {
  const std::vector<Case> cases = {
      {"debian", {}, {"/etc/ssl/certs/ca-certificates.crt"}, {"/etc/ssl/certs"}, "/etc/ssl/certs/ca-certificates.crt"},
      {"rhel", {}, {"/etc/pki/tls/certs/ca-bundle.crt"}, {"/etc/pki/tls/certs"}, "/etc/pki/tls/certs/ca-bundle.crt"},
      {"opensuse", {}, {"/etc/ssl/ca-bundle.pem"}, {"/var/lib/ca-certificates/pem"}, "/etc/ssl/ca-bundle.pem"},
      {"alpine", {}, {"/etc/ssl/cert.pem"}, {}, "/etc/ssl/cert.pem"},
      {"bundle before folder, Debian's first",
       {},
       {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/certs/ca-certificates.crt"},
       {"/etc/ssl/certs"},
       "/etc/ssl/certs/ca-certificates.crt"},
      {"folder only", {}, {}, {"/etc/pki/tls/certs"}, "", "/etc/pki/tls/certs"},
      {"SSL_CERT_FILE wins",
       {{"SSL_CERT_FILE", "/opt/ca.pem"}},
       {"/opt/ca.pem", "/etc/ssl/certs/ca-certificates.crt"},
       {},
       "/opt/ca.pem"},
      {"SSL_CERT_DIR wins", {{"SSL_CERT_DIR", "/opt/certs"}}, {"/etc/ssl/cert.pem"}, {"/opt/certs"}, "", "/opt/certs"},
      {"both variables", {{"SSL_CERT_FILE", "/a.pem"}, {"SSL_CERT_DIR", "/b"}}, {"/a.pem"}, {"/b"}, "/a.pem", "/b"},
      {"SSL_CERT_FILE missing",
       {{"SSL_CERT_FILE", "/opt/gone.pem"}},
       {"/etc/ssl/certs/ca-certificates.crt"},
       {},
       "",
       "",
       "SSL_CERT_FILE names /opt/gone.pem, which is not a readable file"},
      {"SSL_CERT_DIR not a folder",
       {{"SSL_CERT_DIR", "/x"}},
       {"/x"},
       {},
       "",
       "",
       "SSL_CERT_DIR names /x, which is not a folder"},
      {"empty variable is unset", {{"SSL_CERT_FILE", ""}}, {"/etc/ssl/cert.pem"}, {}, "/etc/ssl/cert.pem"},
  };
  for (const Case& c : cases) {
    TrustProbe probe{
        .getenv = [&](const char* name) -> const char* {
          auto it = c.env.find(name);
          return it == c.env.end() ? nullptr : it->second.c_str();
        },
        .isFile = [&](const std::string& p) { return c.files.count(p) > 0; },
        .isDir = [&](const std::string& p) { return c.dirs.count(p) > 0; },
    };
    auto store = FindTrustStore(probe);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(store) << c.name;
      EXPECT_EQ(store.error().message(), c.wantError) << c.name;
      continue;
    }
    ASSERT_TRUE(store) << c.name << ": " << store.error().message();
    EXPECT_EQ(store->file, c.wantFile) << c.name;
    EXPECT_EQ(store->dir, c.wantDir) << c.name;
  }
}

TEST(TrustStoreTest, NoneFoundNamesEveryPlaceTriedInOneLine) {
  TrustProbe nothing{.getenv = [](const char*) -> const char* { return nullptr; },
                     .isFile = [](const std::string&) { return false; },
                     .isDir = [](const std::string&) { return false; }};
  auto store = FindTrustStore(nothing);
  ASSERT_FALSE(store);
  const std::string msg = store.error().message();
  EXPECT_EQ(msg.find('\n'), std::string::npos);
  for (const auto* list : {&StandardTrustFiles(), &StandardTrustDirs()}) {
    for (const auto& p : *list) EXPECT_NE(msg.find(p), std::string::npos) << p;
  }
  EXPECT_NE(msg.find("SSL_CERT_FILE"), std::string::npos);
}

}  // namespace
}  // namespace kv::utils

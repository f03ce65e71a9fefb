// A registry token issuer for tests: a self-signed RSA certificate that the
// registry trusts, and JSON Web Tokens signed with its key (RS256, the
// certificate in the x5c header), so that the registry's token
// authentication runs for real against a token file any web server serves.
#pragma once

#include <string>
#include <vector>

#include "internal/pkg/errors/errors.hpp"

namespace kv::testsupport {

class TokenIssuer {
 public:
  // A new key and certificate; the certificate is written to certPath.
  [[nodiscard]] static Result<TokenIssuer> Create(const std::string& certPath);
  TokenIssuer(TokenIssuer&&) noexcept;
  ~TokenIssuer();

  // A token of `issuer` for `service`, valid for an hour, that grants pull
  // and push on each repository named.
  [[nodiscard]] Result<std::string> Token(const std::string& issuer, const std::string& service,
                                          const std::vector<std::string>& repositories) const;

 private:
  TokenIssuer() = default;
  void* key_ = nullptr;    // EVP_PKEY*
  std::string certDer_;    // the certificate, DER
};

}  // namespace kv::testsupport

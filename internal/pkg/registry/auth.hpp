// Registry authentication as the engine's client does it: a request answered
// 401 names a scheme in its WWW-Authenticate challenge; Basic gets the
// credentials, Bearer a token from the challenge's realm (asked for with the
// credentials, when there are any, and the scope the request needs).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "internal/pkg/errors/errors.hpp"

namespace kv::registry {

struct Credentials {
  std::string username;
  std::string password;  // never logged, never in an error text
  bool empty() const { return username.empty() && password.empty(); }
};

struct Challenge {
  std::string scheme;                         // lower case: "basic", "bearer"
  std::map<std::string, std::string> params;  // realm, service, scope...
};

// The first challenge of a WWW-Authenticate value, or none when it cannot be read.
std::optional<Challenge> ParseChallenge(const std::string& header);

// "Basic base64(user:password)"
std::string BasicAuthorization(const Credentials& credentials);

// Whether a token realm may be sent the credentials: only over HTTPS, or in
// plain HTTP to the loopback address the registry itself is reached at. A
// challenge names its realm freely, so anything else could hand the password
// in clear to whoever the registry points at.
bool RealmMayCarryCredentials(const std::string& realm, const std::string& registryHost);

// The Authorization header values earned so far, per scope; shared by the
// threads of one client.
class Authorizer {
 public:
  // registryHost: "host[:port]" of the registry the challenges come from.
  explicit Authorizer(Credentials credentials, std::string registryHost = "")
      : credentials_(std::move(credentials)), registryHost_(std::move(registryHost)) {}

  // The header line to send for `scope` ("" when none is known yet).
  std::string headerFor(const std::string& scope) const;
  // Answers a challenge for `scope`: remembers what the next try must send.
  [[nodiscard]] Status answer(const Challenge& challenge, const std::string& scope);

 private:
  [[nodiscard]] Result<std::string> fetchToken(const Challenge& challenge, const std::string& scope) const;

  Credentials credentials_;
  std::string registryHost_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> headers_;  // scope -> "Authorization: ..."
};

}  // namespace kv::registry

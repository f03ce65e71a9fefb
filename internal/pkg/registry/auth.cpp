/*
 * Answers a registry's authentication challenge and keeps the resulting header for later requests.
 * ParseChallenge splits the header into a scheme and parameters; Authorizer::answer then builds a
 * Basic value from the credentials or has fetchToken obtain a bearer token, and stores the full
 * header line under the scope. headerFor hands that line out. The stored headers are guarded by a
 * mutex, and the password goes to a token server only if RealmMayCarryCredentials agrees.
 */
#include "internal/pkg/registry/auth.hpp"

#include <cctype>
#include <memory>

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "internal/pkg/registry/http.hpp"

namespace kv::registry {
namespace {

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char may hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string escape(const std::string& s) {
  // The buffer belongs to libcurl and must be released with curl_free, hence the custom deleter.
  std::unique_ptr<char, decltype(&curl_free)> out(curl_easy_escape(nullptr, s.c_str(), static_cast<int>(s.size())),
                                                  &curl_free);
  return out ? std::string(out.get()) : std::string();
}

// key=value or key="quoted value", from `at`; advances `at` past it and a comma.
bool nextParam(const std::string& s, std::size_t& at, std::string& key, std::string& value) {
  while (at < s.size() && (s[at] == ' ' || s[at] == ',')) ++at;
  const auto eq = s.find('=', at);
  if (eq == std::string::npos) return false;
  key = lower(s.substr(at, eq - at));
  at = eq + 1;
  value.clear();
  if (at < s.size() && s[at] == '"') {
    // Inside quotes a comma is part of the value, so scope="a:pull,push" stays whole; a backslash
    // makes the next character literal.
    for (++at; at < s.size() && s[at] != '"'; ++at) {
      if (s[at] == '\\' && at + 1 < s.size()) ++at;
      value += s[at];
    }
    // Steps over the closing quote. If there was none, `at` ends one past the size, and the next
    // call finds no further parameter.
    ++at;
  } else {
    const auto end = s.find(',', at);
    value = s.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? s.size() : end;
  }
  // An empty key, as in "=x", ends the caller's loop.
  return !key.empty();
}

}  // namespace

std::optional<Challenge> ParseChallenge(const std::string& header) {
  const auto first = header.find_first_not_of(' ');
  if (first == std::string::npos) return std::nullopt;
  const auto space = header.find(' ', first);
  Challenge c;
  c.scheme = lower(header.substr(first, space == std::string::npos ? std::string::npos : space - first));
  if (c.scheme != "basic" && c.scheme != "bearer") return std::nullopt;
  // A scheme standing alone, such as "Basic", gives a challenge with no parameters.
  std::size_t at = space == std::string::npos ? header.size() : space;
  std::string key, value;
  while (nextParam(header, at, key, value)) c.params[key] = value;
  return c;
}

std::string BasicAuthorization(const Credentials& cr) {
  const std::string plain = cr.username + ":" + cr.password;
  // Base64 takes 4 characters for every 3 bytes begun, and EVP_EncodeBlock also writes a
  // terminating NUL. For 10 bytes that is 4 * 4 + 1 = 17; the call returns 16, and the resize
  // drops the NUL.
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

bool RealmMayCarryCredentials(const std::string& realm, const std::string& registryHost) {
  const auto sep = realm.find("://");
  // A realm without "://" has an empty scheme and is refused below.
  const std::string scheme = lower(realm.substr(0, sep == std::string::npos ? 0 : sep));
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  const std::string realmHost = HostOfURL(realm);
  return IsLoopbackHost(realmHost) && IsLoopbackHost(registryHost) &&
         lower(HostName(realmHost)) == lower(HostName(registryHost));
}

// Returns a copy made under the lock, or an empty string while no challenge for this scope has
// been answered.
std::string Authorizer::headerFor(const std::string& scope) const {
  std::lock_guard lock(mu_);
  const auto it = headers_.find(scope);
  return it == headers_.end() ? "" : it->second;
}

Status Authorizer::answer(const Challenge& challenge, const std::string& scope) {
  std::string value;
  if (challenge.scheme == "basic") {
    if (credentials_.empty()) return fail("the registry asks for a user name and password, and none is configured");
    value = BasicAuthorization(credentials_);
  } else {
    // The token is fetched before the lock is taken, so a slow token server does not block
    // headerFor in other threads.
    KV_ASSIGN_OR_RETURN(std::string token, fetchToken(challenge, scope));
    value = "Bearer " + token;
  }
  std::lock_guard lock(mu_);
  // A new answer replaces the scope's earlier header, which is how an expired token gets renewed.
  headers_[scope] = "Authorization: " + value;
  return {};
}

Result<std::string> Authorizer::fetchToken(const Challenge& challenge, const std::string& scope) const {
  const auto realm = challenge.params.find("realm");
  if (realm == challenge.params.end() || realm->second.empty()) return fail("bearer challenge without a realm");
  // Each parameter added below ends in "&", and pop_back removes the last one. Realm "R" with
  // service "a b" and no scope becomes "R?service=a%20b"; with neither, "R?" goes back to "R".
  std::string url = realm->second + (realm->second.find('?') == std::string::npos ? "?" : "&");
  if (const auto svc = challenge.params.find("service"); svc != challenge.params.end()) {
    url += "service=" + escape(svc->second) + "&";
  }
  // The challenge's own scope is what the registry asked for; ours adds the
  // actions the request needs beyond it.
  if (!scope.empty()) url += "scope=" + escape(scope) + "&";
  url.pop_back();
  HttpRequest req{.url = url, .followRedirects = true};
  // Without credentials the request goes out anonymously, so the realm needs no check.
  if (!credentials_.empty()) {
    if (!RealmMayCarryCredentials(realm->second, registryHost_)) {
      return failf(
          "the registry sends its token requests to %s, which is neither HTTPS nor the registry's own "
          "loopback address; refusing to send the registry password there",
          realm->second);
    }
    req.headers.push_back("Authorization: " + BasicAuthorization(credentials_));
    // A redirect must not take the password to plain HTTP.
    req.httpsRedirectsOnly = true;
  }
  KV_ASSIGN_OR_RETURN(HttpResponse resp, Perform(req));
  if (resp.status == 401 || resp.status == 403) return failf("token request refused (HTTP %d): wrong user name or password", resp.status);
  if (resp.status != 200) return failf("token request failed with HTTP %d", resp.status);
  const auto body = nlohmann::json::parse(resp.body, nullptr, false);
  // Text that fails to parse yields a discarded value, which is not an object either, so one test
  // covers both cases.
  if (!body.is_object()) return fail("token response is not JSON");
  // "token" wins when both are present; an empty or non-string value is passed over.
  for (const char* key : {"token", "access_token"}) {
    if (body.contains(key) && body[key].is_string() && !body[key].get<std::string>().empty()) {
      return body[key].get<std::string>();
    }
  }
  return fail("token response holds no token");
}

}  // namespace kv::registry

/*
 * Makes a throwaway RSA key with a self-signed certificate and signs registry access tokens with
 * it. Create writes the certificate to a PEM file for the verifying side and keeps its DER form,
 * which Token puts into each token's header. The key lives as long as the issuer and passes on
 * when it is moved.
 */
#include "tests/support/registry_token.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

namespace kv::testsupport {
namespace {

std::string base64(const std::string& in, bool url) {
  // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock appends: 4
  // input bytes need 8 + 1. The returned length leaves the NUL out.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  // The URL form used in tokens has no padding and swaps two characters, so "+/8=" becomes "-_8".
  if (!url) return out;
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

}  // namespace

// The source gives up its key, so that only one destructor frees it; EVP_PKEY_free accepts null.
TokenIssuer::TokenIssuer(TokenIssuer&& o) noexcept : key_(o.key_), certDer_(std::move(o.certDer_)) { o.key_ = nullptr; }

TokenIssuer::~TokenIssuer() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

Result<TokenIssuer> TokenIssuer::Create(const std::string& certPath) {
  TokenIssuer t;
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (!key) return fail("cannot make an RSA key");
  // From here the issuer owns the key, so the early returns below free it.
  t.key_ = key;
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  // X.509 counts versions from zero, so 2 means version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting an hour back tolerates a verifier whose clock runs behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kv-token-test"), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);
  if (X509_sign(cert.get(), key, EVP_sha256()) == 0) return fail("cannot sign the certificate");
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(certPath.c_str(), "w"), &std::fclose);
  if (!f || PEM_write_X509(f.get(), cert.get()) != 1) return failf("cannot write %s", certPath);
  unsigned char* der = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer itself, hence OPENSSL_free below.
  const int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return fail("cannot encode the certificate");
  t.certDer_.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return t;
}

Result<std::string> TokenIssuer::Token(const std::string& issuer, const std::string& service,
                                       const std::vector<std::string>& repositories) const {
  using nlohmann::json;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  json access = json::array();
  for (const auto& r : repositories) {
    access.push_back({{"type", "repository"}, {"name", r}, {"actions", {"pull", "push"}}});
  }
  // x5c takes standard base64 with padding, unlike the token's three parts, which use the URL
  // form.
  const json header = {{"typ", "JWT"}, {"alg", "RS256"}, {"x5c", {base64(certDer_, false)}}};
  const json claims = {{"iss", issuer},     {"sub", "kv-test"}, {"aud", service},  {"exp", now + 3600},
                       {"nbf", now - 60},   {"iat", now},       {"jti", "kv-test"}, {"access", access}};
  const std::string signingInput = base64(header.dump(), true) + "." + base64(claims.dump(), true);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t sigLen = 0;
  auto* key = static_cast<EVP_PKEY*>(key_);
  // The first EVP_DigestSign call has no output buffer and only reports the largest signature
  // size; the second one signs.
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &sigLen, reinterpret_cast<const unsigned char*>(signingInput.data()),
                     signingInput.size()) != 1) {
    return fail("cannot sign the token");
  }
  std::string sig(sigLen, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &sigLen,
                     reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size()) != 1) {
    return fail("cannot sign the token");
  }
  sig.resize(sigLen);
  return signingInput + "." + base64(sig, true);
}

}  // namespace kv::testsupport

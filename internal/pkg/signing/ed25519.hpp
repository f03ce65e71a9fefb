// Ed25519 keys and detached signatures in the formats `openssl` reads and
// writes on its own, so that a release process can sign with the tooling it
// already has and anyone can check a signature without this tool:
//
//   key:        openssl genpkey -algorithm ed25519 -out key.pem   (PKCS#8 PEM)
//   public key: openssl pkey -in key.pem -pubout -out key.pub     (SubjectPublicKeyInfo PEM)
//   sign:       openssl pkeyutl -sign -rawin -inkey key.pem -in FILE -out FILE.sig
//   verify:     openssl pkeyutl -verify -pubin -inkey key.pub -rawin -in FILE -sigfile FILE.sig
//
// A signature is the raw 64 bytes over the message's exact bytes. OpenSSL
// does the work through its EVP interface; nothing here touches key bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/pkg/errors/errors.hpp"

namespace kv::signing {

inline constexpr std::size_t kSignatureSize = 64;

struct KeyPair {
  std::string privatePem;  // PKCS#8
  std::string publicPem;   // SubjectPublicKeyInfo
};

[[nodiscard]] Result<KeyPair> GenerateKey();

// The public half of a private key, as PEM.
[[nodiscard]] Result<std::string> PublicKeyOf(std::string_view privatePem);

// Fails for a key that is not an Ed25519 private key.
[[nodiscard]] Result<std::string> Sign(std::string_view privatePem, std::string_view message);

// Ok when the signature is one by this key over exactly these bytes; the
// error says why not (not a key, wrong length, does not verify).
[[nodiscard]] Status Verify(std::string_view publicPem, std::string_view message, std::string_view signature);

// Lower-case hex SHA-256 of the public key's DER (SubjectPublicKeyInfo), the
// same as `openssl pkey -pubin -in key.pub -outform DER | sha256sum`.
[[nodiscard]] Result<std::string> Fingerprint(std::string_view publicPem);

}  // namespace kv::signing

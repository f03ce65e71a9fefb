/*
 * Makes, reads and uses Ed25519 keys through OpenSSL, taking and returning PEM text and raw
 * signature bytes. Each public function but GenerateKey parses its key anew with readPrivate or
 * readPublic, which also refuse other key types, so no key is kept between calls. OpenSSL objects
 * sit in unique_ptrs that free them on every return path. What calls do share is OpenSSL's
 * per-thread error queue, which openSSLReason empties when a failure is reported.
 */
#include "internal/pkg/signing/ed25519.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "internal/pkg/utils/digest.hpp"

namespace kv::signing {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// OpenSSL queues its reasons per thread; the last one says most, and the
// queue is emptied so that a later call does not report a stale one.
std::string openSSLReason() {
  unsigned long last = 0;
  // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, so the loop ends
  // holding the newest.
  for (unsigned long e; (e = ERR_get_error()) != 0;) last = e;
  if (last == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(last, text, sizeof text);
  return text;
}

Bio memoryOf(std::string_view text) {
  // The BIO reads the caller's bytes in place without copying them, so text must outlive it.
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

std::string drain(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The data still belongs to the BIO; this copy is what survives once the BIO is freed.
  return std::string(data, static_cast<std::size_t>(n));
}

Result<Key> readPrivate(std::string_view pem) {
  Bio in = memoryOf(pem);
  Key key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) return failf("not a PEM private key: %s", openSSLReason());
  // The PEM reader accepts other kinds too, such as RSA or EC keys, so the type has to be checked
  // separately.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return fail("not an Ed25519 private key");
  return key;
}

Result<Key> readPublic(std::string_view pem) {
  Bio in = memoryOf(pem);
  Key key(PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) return failf("not a PEM public key: %s", openSSLReason());
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return fail("not an Ed25519 public key");
  return key;
}

// Borrows the key, which stays with the caller. GenerateKey and PublicKeyOf both come through
// here, so a pair's public half and one derived later from its private half are written alike.
Result<std::string> publicPemOf(EVP_PKEY* key) {
  Bio out(BIO_new(BIO_s_mem()), &BIO_free);
  if (!out || PEM_write_bio_PUBKEY(out.get(), key) != 1) return failf("writing the public key: %s", openSSLReason());
  return drain(out.get());
}

}  // namespace

Result<KeyPair> GenerateKey() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
  if (!key) return failf("generating an Ed25519 key: %s", openSSLReason());
  Bio out(BIO_new(BIO_s_mem()), &BIO_free);
  // The null cipher leaves the PKCS#8 text unencrypted, so readPrivate can load it without a
  // passphrase.
  if (!out || PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return failf("writing the private key: %s", openSSLReason());
  }
  KeyPair pair;
  pair.privatePem = drain(out.get());
  KV_ASSIGN_OR_RETURN(pair.publicPem, publicPemOf(key.get()));
  return pair;
}

Result<std::string> PublicKeyOf(std::string_view privatePem) {
  KV_ASSIGN_OR_RETURN(Key key, readPrivate(privatePem));
  return publicPemOf(key.get());
}

Result<std::string> Sign(std::string_view privatePem, std::string_view message) {
  KV_ASSIGN_OR_RETURN(Key key, readPrivate(privatePem));
  MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string signature(kSignatureSize, '\0');
  // Goes in as the room available, 64 bytes, and comes back as the number written, to which the
  // string is then cut.
  std::size_t length = signature.size();
  // Ed25519 hashes the message itself: no digest is named, and it is signed in one call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return failf("signing: %s", openSSLReason());
  }
  signature.resize(length);
  return signature;
}

Status Verify(std::string_view publicPem, std::string_view message, std::string_view signature) {
  KV_ASSIGN_OR_RETURN(Key key, readPublic(publicPem));
  // Checked ahead of the cryptography to give a clearer reason: a signature file with a newline
  // added is reported as 65 bytes, not 64.
  if (signature.size() != kSignatureSize) {
    return failf("the signature is %d bytes, not %d", static_cast<int>(signature.size()),
                 static_cast<int>(kSignatureSize));
  }
  MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return failf("verifying: %s", openSSLReason());
  }
  const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // A refused signature may leave entries in the queue; they are dropped here so that a later
  // openSSLReason on this thread does not report them.
  ERR_clear_error();
  // EVP_DigestVerify gives 1 for a match, 0 for a mismatch and may give a negative value for other
  // errors, so nothing but 1 is accepted.
  if (ok != 1) return fail("the signature does not verify");
  return {};
}

Result<std::string> Fingerprint(std::string_view publicPem) {
  KV_ASSIGN_OR_RETURN(Key key, readPublic(publicPem));
  // A null pointer makes i2d_PUBKEY allocate the buffer itself, which must then go back through
  // OPENSSL_free. Hashing this DER rather than the PEM keeps the fingerprint independent of how
  // the text is wrapped.
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key.get(), &der);
  if (n <= 0) return failf("encoding the public key: %s", openSSLReason());
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return utils::DigestHex(utils::DigestKind::Sha256, bytes);
}

}  // namespace kv::signing

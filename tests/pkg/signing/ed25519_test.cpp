// Keys and signatures against the openssl program, both ways: a release
// process signs with openssl alone, and anyone checks ours with it.
#include <gtest/gtest.h>

#include "internal/pkg/signing/ed25519.hpp"
#include "internal/pkg/utils/digest.hpp"
#include "tests/support/files.hpp"
#include "tests/support/servers.hpp"

namespace {

namespace ts = kv::testsupport;
using kv::signing::Fingerprint;

// A failed run is recorded and gives an empty string, so the test carries on and its later
// comparisons fail as well. ASSERT cannot be used in a function that returns a value.
std::string openssl(const std::vector<std::string>& args) {
  auto out = ts::RunOutput("openssl", args);
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  return out.value_or("");
}

// Drops the text and keeps the outcome, so that a result of Sign can stand in the same table as
// those of Verify.
kv::Status asStatus(const kv::Result<std::string>& r) {
  if (r) return {};
  return std::unexpected(r.error());
}

TEST(Ed25519, OpensslVerifiesOurSignatureAndReadsOurKeys) {
  auto dir = ts::TempDir::Create();
  ASSERT_TRUE(dir);
  auto pair = kv::signing::GenerateKey();
  ASSERT_TRUE(pair) << pair.error().message();
  ts::WriteAll(*dir / "key.pem", pair->privatePem);
  ts::WriteAll(*dir / "key.pub", pair->publicPem);
  ts::WriteAll(*dir / "msg", "{\"format\": 1}\n");
  // These must be the same bytes as in the msg file, since openssl checks the signature against
  // that file.
  auto sig = kv::signing::Sign(pair->privatePem, "{\"format\": 1}\n");
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_EQ(sig->size(), 64u);
  ts::WriteAll(*dir / "msg.sig", *sig);

  // The -rawin flag hands openssl the message itself instead of a digest of it, which is what
  // Ed25519 signs.
  EXPECT_NE(openssl({"pkeyutl", "-verify", "-pubin", "-inkey", *dir / "key.pub", "-rawin", "-in", *dir / "msg",
                     "-sigfile", *dir / "msg.sig"})
                .find("Signature Verified Successfully"),
            std::string::npos);
  // The private key is PKCS#8 as openssl writes it: openssl derives the same public key.
  EXPECT_EQ(openssl({"pkey", "-in", *dir / "key.pem", "-pubout"}), pair->publicPem);
  // openssl's own signature with our key is byte for byte ours (Ed25519 is deterministic).
  openssl({"pkeyutl", "-sign", "-rawin", "-inkey", *dir / "key.pem", "-in", *dir / "msg", "-out", *dir / "o.sig"});
  EXPECT_EQ(ts::ReadAll(*dir / "o.sig"), *sig);
}

TEST(Ed25519, OpensslKeysAndSignaturesVerifyHere) {
  auto dir = ts::TempDir::Create();
  ASSERT_TRUE(dir);
  openssl({"genpkey", "-algorithm", "ed25519", "-out", *dir / "key.pem"});
  openssl({"pkey", "-in", *dir / "key.pem", "-pubout", "-out", *dir / "key.pub"});
  ts::WriteAll(*dir / "msg", "manifest bytes");
  openssl({"pkeyutl", "-sign", "-rawin", "-inkey", *dir / "key.pem", "-in", *dir / "msg", "-out", *dir / "msg.sig"});
  const std::string pub = ts::ReadAll(*dir / "key.pub"), sig = ts::ReadAll(*dir / "msg.sig");

  EXPECT_TRUE(kv::signing::Verify(pub, "manifest bytes", sig));
  // One letter differs from the signed message, with key and signature unchanged.
  EXPECT_FALSE(kv::signing::Verify(pub, "manifest bytez", sig));
  // Compared as PEM text, so line breaks and the final newline have to match openssl's too.
  EXPECT_EQ(kv::signing::PublicKeyOf(ts::ReadAll(*dir / "key.pem")).value_or(""), pub);

  // The fingerprint is the SHA-256 of the key's DER, as openssl and sha256sum give it.
  openssl({"pkey", "-pubin", "-in", *dir / "key.pub", "-outform", "DER", "-out", *dir / "key.der"});
  EXPECT_EQ(Fingerprint(pub).value_or(""),
            kv::utils::DigestHex(kv::utils::DigestKind::Sha256, ts::ReadAll(*dir / "key.der")));
}

TEST(Ed25519, RefusesWhatIsNotAnEd25519KeyOrSignature) {
  auto dir = ts::TempDir::Create();
  ASSERT_TRUE(dir);
  // A well-formed private key of another type, so the refusal has to come from the key's algorithm
  // and not from broken PEM.
  openssl({"genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", *dir / "ec.pem"});
  auto pair = kv::signing::GenerateKey();
  ASSERT_TRUE(pair);
  auto sig = kv::signing::Sign(pair->privatePem, "m");
  ASSERT_TRUE(sig);

  // Each Verify case spoils one input and keeps the others right, so a refusal can be put down to
  // that input. The truncated signature is one byte short of the full 64.
  const std::pair<const char*, kv::Status> cases[] = {
      {"an EC key", asStatus(kv::signing::Sign(ts::ReadAll(*dir / "ec.pem"), "m"))},
      {"not PEM", kv::signing::Verify("hello", "m", *sig)},
      {"truncated signature", kv::signing::Verify(pair->publicPem, "m", sig->substr(0, 63))},
      {"a private key given as public", kv::signing::Verify(pair->privatePem, "m", *sig)},
  };
  for (const auto& [name, status] : cases) EXPECT_FALSE(status) << name;
}

}  // namespace

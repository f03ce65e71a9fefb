// Whether an offline bundle may be installed: every file as its manifest
// says, nothing more and nothing less, and a signature over the manifest by
// a key the operator trusts, as the verify mode asks.
//
//   always     a valid signature by a trusted key is required
//   if-signed  a signature present must be valid and trusted; an unsigned
//              bundle installs with a warning, unless keys are configured
//   never      checksums only; said on the screen and in the audit log
//
// A signature that does not verify refuses the bundle in every mode.
//
// A bundle without a manifest (made by an older korvanta) is checked
// against its SHA256SUMS by the preflight, and counts as unsigned here.
//
// Hashing a large bundle again on every install would cost minutes; a file
// whose device, inode, size, modification and change times (to the
// nanosecond) are those recorded when it last verified against the same
// manifest digest is taken as verified. Any write to a file moves its
// change time, which no unprivileged call can set back, and the record is
// root's alone (0600 in a 0700 folder).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/bundle_manifest.hpp"
#include "internal/pkg/errors/errors.hpp"

namespace kv::core {

enum class VerifyMode { Always, IfSigned, Never };

[[nodiscard]] Result<VerifyMode> ParseVerifyMode(std::string_view text);
const char* VerifyModeName(VerifyMode mode);

// Where the host's trusted public keys live, and what a key file is called there.
inline constexpr const char* kTrustedKeysDir = "/etc/korvanta/trusted-keys";

struct TrustedKey {
  std::string path;
  std::string pem;
  std::string fingerprint;
};

// The public keys of dir (each regular file ending in .pub or .pem; a
// missing folder holds none) and each file named. A named file that cannot
// be read, or any file that is not an Ed25519 public key, is an error
// naming it: a key the operator meant to trust must not be dropped quietly.
[[nodiscard]] Result<std::vector<TrustedKey>> LoadTrustedKeys(const std::string& dir,
                                                              const std::vector<std::string>& files);

struct VerifyOptions {
  VerifyMode mode = VerifyMode::IfSigned;
  std::vector<TrustedKey> keys;
  int threads = 1;
  std::string cachePath;    // the record of verified files; empty: hash every file
  bool recordCache = true;  // false: the record is read, never written (a dry run)
  // A file changed this close to its check is not recorded: a second write
  // in the same tick of the file system's clock (2 s on FAT) would leave its
  // times as they were.
  std::chrono::nanoseconds racyWindow = std::chrono::seconds(2);
};

struct BundleTrust {
  VerifyMode mode = VerifyMode::IfSigned;
  bool hasManifest = false;
  bool isSigned = false;        // a signature file is present
  bool signatureValid = false;  // ... and verifies with a trusted key
  std::string manifestDigest;   // "sha256:..." of the manifest's bytes
  std::string keyFingerprint;   // of the key that verified it
  std::string keyPath;
  std::uint64_t filesHashed = 0, filesFromCache = 0;
  std::vector<BundleImage> images;    // as the manifest names them, once it parsed
  std::map<std::string, std::string> files;  // path to SHA-256 (hex), as the manifest lists them
  std::vector<std::string> problems;  // each one refuses the bundle, naming the file or the reason
  std::vector<std::string> warnings;
  bool ok() const { return problems.empty(); }
};

// Checks dir (the architecture folder). shownDir is how files are named in
// messages ("x86_64"). Changes nothing but the cache.
BundleTrust VerifyBundle(const std::string& dir, const std::string& shownDir, const VerifyOptions& options);

// Only the signature, with the keys given: what `bundle verify` and the
// install share. Empty when it verifies; sets keyFingerprint and keyPath.
std::string CheckSignature(std::string_view manifest, std::string_view signature, const std::vector<TrustedKey>& keys,
                           BundleTrust& trust);

// NAME (the private key, 0600, refused when it exists) and NAME.pub.
[[nodiscard]] Status WriteKeyPair(const std::string& name);

// Signs dir's manifest with the private key file; writes the signature
// beside it. Returns the key's fingerprint.
[[nodiscard]] Result<std::string> SignBundle(const std::string& dir, const std::string& keyPath);

}  // namespace kv::core

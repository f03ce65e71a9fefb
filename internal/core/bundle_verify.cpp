/*
 * Decides whether an offline bundle folder can be accepted, and also loads trusted keys, makes key
 * pairs and signs manifests. VerifyBundle reads the manifest once; its digest, the signature check
 * and the parsing all work on that one buffer. applyMode turns the signature result into problems
 * or warnings, then checkFiles compares the folder with the parsed manifest, reading only files
 * that the cache cannot vouch for. Findings collect in one BundleTrust, and a single problem
 * refuses the bundle. The signature step has to come before the file step, because the cache is
 * written only while no problem has been recorded.
 */
#include "internal/core/bundle_verify.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "internal/core/program.hpp"
#include "internal/pkg/signing/ed25519.hpp"
#include "internal/pkg/utils/digest.hpp"
#include "internal/pkg/utils/files.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The size is tested before the read, so an oversized file is refused without being loaded into
// memory. A file of exactly the limit is accepted.
Result<std::string> readSmall(const std::string& path, std::size_t limit) {
  KV_TRY(utils::RequireRegularFile(path));
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return failf("%s: %s", path, ec.message());
  if (size > limit)
    return failf("%s is %d bytes, more than the %d a bundle's manifest may have", path, static_cast<long long>(size),
                 static_cast<long long>(limit));
  return utils::ReadFile(path);
}

// 16u << 20 is 16,777,216 bytes. VerifyBundle and SignBundle share the limit, so a manifest too
// large to verify cannot be signed either.
constexpr std::size_t kManifestLimit = 16u << 20;
constexpr const char* kChecksumsOnly = "signature checks are off (verify mode never): only the checksums were checked";

// What identifies a file's content without reading it, as the kernel keeps it.
struct Identity {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtimeNs = 0, ctimeNs = 0;
  bool operator==(const Identity&) const = default;
};

// lstat does not follow links, so a link yields nullopt even when its target is a regular file. A
// missing file yields nullopt too, which is why checkFiles tests for presence before it reads this
// as "not regular".
std::optional<Identity> identityOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Seconds and nanoseconds fold into one integer: 5 s and 7 ns become 5000000007.
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

Json identityJSON(const Identity& id, const std::string& sha256) {
  return {{"dev", id.dev},          {"ino", id.ino},          {"size", id.size},
          {"mtime_ns", id.mtimeNs}, {"ctime_ns", id.ctimeNs}, {"sha256", sha256}};
}

// The record of files verified before, keyed by their absolute path. One
// that anyone but its owner (root) could have written is not believed.
Json loadCache(const std::string& path) {
  // Every path through this function returns a JSON object, which the lookups in checkFiles and
  // cachedAsVerified need. An empty one means that nothing was verified before and every file gets
  // hashed.
  if (path.empty() || !utils::OthersMayHaveWritten(path).empty()) return Json::object();
  auto text = utils::ReadFile(path);
  // With exceptions turned off, malformed text parses to a discarded value, which is not an object
  // and so counts as an empty record.
  Json doc = text ? Json::parse(*text, nullptr, false) : Json();
  return doc.is_object() ? doc : Json::object();
}

bool cachedAsVerified(const Json& cache, const std::string& path, const Identity& id, const std::string& sha256) {
  const auto files = cache.find("files");
  if (files == cache.end() || !files->is_object()) return false;
  const auto it = files->find(path);
  // The whole record is compared, including the digest the manifest expects now. One field that is
  // different, absent or extra is enough to have the file hashed again.
  return it != files->end() && *it == identityJSON(id, sha256);
}

// The new record replaces the old one whole, so it holds the files of one manifest and entries no
// longer listed drop out.
void saveCache(const std::string& path, const std::string& manifestDigest, const Json& files) {
  if (path.empty()) return;
  // A cache that cannot be written costs the next install time, not safety.
  if (!MakeDirs(fs::path(path).parent_path().string(), 0700)) return;
  (void)utils::WriteFileAtomic(path, Json{{"manifest", manifestDigest}, {"files", files}}.dump() + "\n", 0600);
}

std::string shown(const std::string& shownDir, const std::string& rel) {
  return shownDir.empty() ? rel : shownDir + "/" + rel;
}

// Only names that pass all three tests enter listed, and checkFiles skips the others, so a refused
// path is never joined to the folder and opened. For a name listed twice, the first entry stays in
// use and the second is reported.
void checkNames(const BundleManifest& m, const std::string& shownDir, BundleTrust& t, std::set<std::string>& listed) {
  for (const auto& f : m.files) {
    if (const std::string why = UnsafeManifestPath(f.path); !why.empty()) {
      t.problems.push_back(fmt::format("the manifest lists '{}', {}: refused", f.path, why));
    } else if (IsBundleBookkeeping(f.path)) {
      t.problems.push_back(fmt::format("the manifest lists its own bookkeeping file {}", shown(shownDir, f.path)));
    } else if (!listed.insert(f.path).second) {
      t.problems.push_back(fmt::format("the manifest lists {} twice", shown(shownDir, f.path)));
    }
  }
}

// Problems of one kind, each naming a file: the first few are named and the
// rest counted, so a manifest of a hundred thousand absent files says so in
// a few lines.
constexpr std::size_t kNamedPerKind = 5;

// With 8 names, the first 5 get a line each and a sixth line reads "and 3 more ...".
void addFolded(std::vector<std::string>& problems, const std::vector<std::string>& named, const char* more) {
  for (std::size_t i = 0; i < named.size() && i < kNamedPerKind; ++i) problems.push_back(named[i]);
  if (named.size() > kNamedPerKind)
    problems.push_back(fmt::format("and {} more {}", named.size() - kNamedPerKind, more));
}

// Missing, unlisted, not regular, differing: every file against the manifest.
void checkFiles(const std::string& dir, const std::string& shownDir, const BundleManifest& m, const VerifyOptions& o,
                BundleTrust& t) {
  std::set<std::string> listed;
  checkNames(m, shownDir, t, listed);
  auto entries = ListBundleEntries(dir);
  if (!entries) {
    t.problems.push_back(entries.error().message());
    return;
  }
  const std::set<std::string> present(entries->begin(), entries->end());
  std::vector<std::string> unlisted, missing;
  for (const auto& e : *entries) {
    if (!listed.count(e)) {
      unlisted.push_back(
          fmt::format("{} is not listed in the manifest: remove it, or make the manifest again", shown(shownDir, e)));
    }
  }
  addFolded(t.problems, unlisted, "files are not listed in the manifest");
  const Json cache = loadCache(o.cachePath);
  // Files changed at or after this moment are hashed but not recorded. With the clock at 100 s and
  // a window of 2 s the limit is 98 s, so a file changed at 99 s is read again next time.
  const std::int64_t settledBefore = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch() - o.racyWindow)
                                         .count();
  // t.manifestDigest must be set before checkFiles runs. A record without a manifest entry gives
  // an empty string, which matches no digest.
  const bool sameManifest = cache.value("manifest", "") == t.manifestDigest;
  Json verified = Json::object();
  std::vector<std::string> toHash;
  std::map<std::string, const BundleFile*> expected;
  std::map<std::string, Identity> identities;
  for (const auto& f : m.files) {
    if (!listed.count(f.path) || expected.count(f.path)) continue;
    expected[f.path] = &f;
    const std::string path = dir + "/" + f.path;
    // The identity is taken before the file is hashed and compared with a fresh one afterwards,
    // which is how a change during the read is noticed.
    const auto id = identityOf(path);
    if (!present.count(f.path)) {
      missing.push_back(fmt::format("{} is missing (the manifest lists it)", shown(shownDir, f.path)));
    } else if (!id) {
      t.problems.push_back(
          fmt::format("{} is not a regular file: links and devices are refused", shown(shownDir, f.path)));
    } else if (id->size != f.size) {
      // A wrong size settles the matter without reading the file, so only files of the right size
      // are looked up in the cache or hashed.
      t.problems.push_back(fmt::format("{} does not match the manifest: {} bytes, the manifest says {}",
                                       shown(shownDir, f.path), id->size, f.size));
    } else if (sameManifest && cachedAsVerified(cache, fs::absolute(path).string(), *id, f.sha256)) {
      ++t.filesFromCache;
      verified[fs::absolute(path).string()] = identityJSON(*id, f.sha256);
    } else {
      toHash.push_back(f.path);
      identities[f.path] = *id;
    }
  }
  addFolded(t.problems, missing, "files the manifest lists are missing");
  auto hashed = HashBundleFiles(dir, toHash, o.threads);
  if (!hashed) {
    t.problems.push_back(hashed.error().message());
    return;
  }
  t.filesHashed = hashed->size();
  for (const auto& h : *hashed) {
    // The lookup relies on HashBundleFiles returning the paths as they were passed in: an unknown
    // path would insert a null pointer here and dereference it.
    if (h.sha256 != expected[h.path]->sha256) {
      t.problems.push_back(
          fmt::format("{} does not match the manifest: the bundle is damaged or was changed", shown(shownDir, h.path)));
    } else if (identityOf(dir + "/" + h.path) == identities[h.path] && identities[h.path].ctimeNs < settledBefore &&
               identities[h.path].mtimeNs < settledBefore) {
      // Changed while it was read, or too recently to tell a later change
      // by its times: not recorded, so the next run reads it again.
      verified[fs::absolute(dir + "/" + h.path).string()] = identityJSON(identities[h.path], h.sha256);
    }
  }
  // Problems found before this function, such as a bad signature, also prevent the write, and the
  // earlier record then stays as it was. Warnings do not.
  if (t.problems.empty() && o.recordCache) saveCache(o.cachePath, t.manifestDigest, verified);
}

// uncheckable: a well-formed signature with no key to check it against,
// which only the mode that checks no signature lets pass.
void applyMode(const std::string& sigShown, bool sigPresent, const std::string& sigProblem, bool uncheckable,
               const VerifyOptions& o, BundleTrust& t) {
  // A signature that is present is judged here whatever the mode, so the switch below deals with
  // unsigned bundles only.
  if (sigPresent) {
    if (sigProblem.empty()) return;
    if (uncheckable && o.mode == VerifyMode::Never) {
      t.warnings.push_back(fmt::format("{} was not checked: no trusted keys are configured", sigShown));
    } else {
      t.problems.push_back(fmt::format("{} {}", sigShown, sigProblem));
    }
    return;
  }
  switch (o.mode) {
    case VerifyMode::Always:
      t.problems.push_back("the bundle is not signed, and the verify mode is always: sign it (korvanta bundle sign)");
      break;
    case VerifyMode::IfSigned:
      if (!o.keys.empty()) {
        t.problems.push_back(
            "the bundle is not signed, but trusted keys are configured: sign it (korvanta bundle sign), or "
            "install with --verify never");
      } else {
        t.warnings.push_back("the bundle is not signed: its files are checked, but nothing says who made it");
      }
      break;
    // Nothing is added here because VerifyBundle appends its own checksums-only warning for this
    // mode.
    case VerifyMode::Never:
      break;
  }
}

}  // namespace

// The match is exact: "Always" or an empty text is an error, not a default.
Result<VerifyMode> ParseVerifyMode(std::string_view text) {
  if (text == "always") return VerifyMode::Always;
  if (text == "if-signed") return VerifyMode::IfSigned;
  if (text == "never") return VerifyMode::Never;
  return failf("unknown verify mode '%s': use always, if-signed or never", std::string(text));
}

const char* VerifyModeName(VerifyMode mode) {
  switch (mode) {
    case VerifyMode::Always:
      return "always";
    case VerifyMode::IfSigned:
      return "if-signed";
    case VerifyMode::Never:
      return "never";
  }
  // Reached only with a value outside the enum. Leaving out a default case lets the compiler warn
  // when a mode is added but not named here.
  return "if-signed";
}

Result<std::vector<TrustedKey>> LoadTrustedKeys(const std::string& dir, const std::vector<std::string>& files) {
  std::vector<std::string> paths;
  std::error_code ec;
  // The error code makes a missing folder end the loop at once instead of throwing.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if ((name.ends_with(".pub") || name.ends_with(".pem")) && it->is_regular_file()) paths.push_back(it->path());
  }
  // Directory order is unspecified. Sorting fixes the order in which CheckSignature tries the
  // keys; the files named explicitly follow in the order given.
  std::sort(paths.begin(), paths.end());
  paths.insert(paths.end(), files.begin(), files.end());
  std::vector<TrustedKey> keys;
  for (const auto& path : paths) {
    KV_ASSIGN_OR_RETURN(std::string pem, readSmall(path, 64 << 10));
    auto fingerprint = signing::Fingerprint(pem);
    if (!fingerprint) return failf("trusted key %s: %s", path, fingerprint.error().message());
    keys.push_back({path, std::move(pem), *fingerprint});
  }
  return keys;
}

std::string CheckSignature(std::string_view manifest, std::string_view signature, const std::vector<TrustedKey>& keys,
                           BundleTrust& t) {
  // The length is tested before the keys, so a truncated signature is reported as such even when
  // no key is configured.
  if (signature.size() != signing::kSignatureSize) {
    return fmt::format("is {} bytes, not {}: truncated, or not an Ed25519 signature", signature.size(),
                       signing::kSignatureSize);
  }
  if (keys.empty()) return "cannot be checked: no trusted keys are configured (" + std::string(kTrustedKeysDir) + ")";
  std::vector<std::string> tried;
  for (const auto& key : keys) {
    // The first key that verifies wins, and trust is changed only then.
    if (signing::Verify(key.pem, manifest, signature)) {
      t.signatureValid = true;
      t.keyFingerprint = key.fingerprint;
      t.keyPath = key.path;
      return "";
    }
    tried.push_back(key.fingerprint.substr(0, 16));
  }
  return fmt::format("does not verify with any trusted key ({}): signed by another key, or the manifest was changed",
                     fmt::join(tried, ", "));
}

BundleTrust VerifyBundle(const std::string& dir, const std::string& shownDir, const VerifyOptions& o) {
  BundleTrust t;
  t.mode = o.mode;
  const std::string manifestPath = dir + "/" + kManifestFile, sigPath = dir + "/" + kSignatureFile;
  std::error_code ec;
  // symlink_status looks at the link itself, so a signature link that points nowhere still counts
  // as present and the bundle does not pass as unsigned.
  const bool sigPresent = fs::exists(fs::symlink_status(sigPath, ec));
  if (!fs::exists(fs::symlink_status(manifestPath, ec))) {
    if (sigPresent)
      t.problems.push_back(
          fmt::format("{} is there but {} is not", shown(shownDir, kSignatureFile), shown(shownDir, kManifestFile)));
    applyMode(shown(shownDir, kSignatureFile), false, "", false, o, t);
    // Reached with no problems only when no keys are configured, since applyMode refuses an
    // unsigned bundle otherwise. The assignment replaces its general warning with a more precise
    // one.
    if (t.problems.empty() && o.mode == VerifyMode::IfSigned) {
      // An older korvanta's bundle: say what was not checked, and how to check it.
      t.warnings = {
          fmt::format("{} has no {}: only its SHA256SUMS, when present, was checked (korvanta bundle "
                      "manifest makes one)",
                      shownDir.empty() ? "the bundle" : shownDir, kManifestFile)};
    }
    if (o.mode == VerifyMode::Never) t.warnings.push_back(kChecksumsOnly);
    return t;
  }
  t.hasManifest = true;
  auto text = readSmall(manifestPath, kManifestLimit);
  if (!text) {
    t.problems.push_back(fmt::format("{} cannot be read: {}", shown(shownDir, kManifestFile), text.error().message()));
    return t;
  }
  t.manifestDigest = utils::Sha256Digest(*text);
  t.isSigned = sigPresent;
  std::string sigProblem;
  bool uncheckable = false;
  if (sigPresent) {
    auto sig = readSmall(sigPath, 4096);
    sigProblem = sig ? CheckSignature(*text, *sig, o.keys, t) : "cannot be read: " + sig.error().message();
    // True only for a signature that was read, has the right length and met an empty key list. A
    // wrong length stays a problem even in mode never.
    uncheckable = sig && sig->size() == signing::kSignatureSize && o.keys.empty();
  }
  applyMode(shown(shownDir, kSignatureFile), sigPresent, sigProblem, uncheckable, o, t);
  // Parsing goes on after a signature problem, so one run reports the file problems as well.
  auto manifest = ParseManifest(*text);
  if (!manifest) {
    t.problems.push_back(
        fmt::format("{} is not a bundle manifest: {}", shown(shownDir, kManifestFile), manifest.error().message()));
    return t;
  }
  // images and files are filled before the names and contents are checked, so they can hold
  // refused entries. They are fit for use only when ok() is true.
  t.images = manifest->images;
  for (const auto& f : manifest->files) t.files[f.path] = f.sha256;
  // A manifest for aarch64 in a folder named x86_64 is refused here, even if every checksum
  // matches.
  if (const std::string folder = fs::path(dir).lexically_normal().filename().string();
      !folder.empty() && manifest->arch != folder) {
    t.problems.push_back(fmt::format("{} is for {}, not {}", shown(shownDir, kManifestFile), manifest->arch, folder));
  }
  checkFiles(dir, shownDir, *manifest, o, t);
  if (o.mode == VerifyMode::Never) t.warnings.push_back(kChecksumsOnly);
  return t;
}

Status WriteKeyPair(const std::string& name) {
  std::error_code ec;
  // A release key is not replaced by accident: whatever it signed would no
  // longer verify with the key that replaced it.
  for (const std::string& path : {name, name + ".pub"}) {
    // Both names are tested before either file is written, so an existing .pub also stops the
    // private key from being created.
    if (fs::exists(fs::symlink_status(path, ec)))
      return failf("%s exists: choose another name, or remove it first", path);
  }
  KV_ASSIGN_OR_RETURN(signing::KeyPair pair, signing::GenerateKey());
  KV_TRY(utils::WriteFileAtomic(name, pair.privatePem, 0600));
  return utils::WriteFileAtomic(name + ".pub", pair.publicPem, 0644);
}

Result<std::string> SignBundle(const std::string& dir, const std::string& keyPath) {
  KV_ASSIGN_OR_RETURN(std::string key, readSmall(keyPath, 64 << 10));
  const std::string manifestPath = dir + "/" + kManifestFile;
  KV_ASSIGN_OR_RETURN(std::string manifest, readSmall(manifestPath, kManifestLimit));
  // The parsed result is dropped: this only keeps a signature from being put on something that is
  // not a manifest. What gets signed is the exact text read, so even a later change of whitespace
  // breaks the signature.
  KV_TRY_WRAP(ParseManifest(manifest), manifestPath + " is not a bundle manifest");
  KV_ASSIGN_OR_RETURN(std::string signature, signing::Sign(key, manifest));
  // The public half is derived from the private key, so the fingerprint returned can be compared
  // with the one LoadTrustedKeys computes from the .pub file.
  KV_ASSIGN_OR_RETURN(std::string pub, signing::PublicKeyOf(key));
  KV_ASSIGN_OR_RETURN(std::string fingerprint, signing::Fingerprint(pub));
  // Written last, so a failure in an earlier step leaves an existing signature untouched.
  KV_TRY(utils::WriteFileAtomic(dir + "/" + kSignatureFile, signature, 0644));
  return fingerprint;
}

}  // namespace kv::core

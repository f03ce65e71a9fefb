/*
 * Settles the mode and keys for checking a bundle, runs the check and renders its result.
 * CheckBundle fills the options for core::VerifyBundle, and the BundleTrust it returns is all the
 * other functions read. The audit line is built from the JSON form, so a field added there reaches
 * the log too; the screen text is put together separately.
 */
#include "internal/service/bundle_check.hpp"

#include <fmt/format.h>

namespace kv::service {

core::BundleTrust CheckBundle(const config::Config& config, const std::string& dir, const std::string& shownDir,
                              const BundleCheckSettings& s) {
  core::VerifyOptions o;
  // A non-empty flag wins over the configuration; a name that does not parse falls back to
  // IfSigned instead of failing.
  o.mode = core::ParseVerifyMode(s.modeFlag.empty() ? config.Bundle.Verify : s.modeFlag)
               .value_or(core::VerifyMode::IfSigned);
  o.cachePath = s.cachePath;
  o.recordCache = s.recordCache;
  o.threads = core::HashThreads();
  auto keys = core::LoadTrustedKeys(s.keysDir, config.Bundle.TrustedKeys.value_or(std::vector<std::string>{}));
  if (keys) o.keys = std::move(*keys);
  core::BundleTrust trust = core::VerifyBundle(dir, shownDir, o);
  // With unreadable keys the check still runs, without the loaded keys, and the reason goes ahead
  // of the problems it found.
  if (!keys) trust.problems.insert(trust.problems.begin(), keys.error().message());
  return trust;
}

namespace {

std::string signatureState(const core::BundleTrust& t) {
  // "not verified" covers every signed bundle whose signature was not found valid.
  if (t.signatureValid) return "valid";
  return t.isSigned ? "not verified" : "unsigned";
}

}  // namespace

nlohmann::ordered_json BundleTrustJSON(const core::BundleTrust& t) {
  nlohmann::ordered_json j;
  j["mode"] = core::VerifyModeName(t.mode);
  // Null without a manifest, so the field itself is present either way.
  j["manifest"] = t.hasManifest ? nlohmann::ordered_json(t.manifestDigest) : nlohmann::ordered_json();
  j["signature"] = signatureState(t);
  j["key"] = t.signatureValid ? nlohmann::ordered_json({{"fingerprint", t.keyFingerprint}, {"path", t.keyPath}})
                              : nlohmann::ordered_json();
  j["files_hashed"] = t.filesHashed;
  j["files_from_cache"] = t.filesFromCache;
  j["ok"] = t.ok();
  j["warnings"] = t.warnings;
  j["problems"] = t.problems;
  return j;
}

std::string BundleTrustText(const core::BundleTrust& t) {
  std::string text = "Bundle verification:\n";
  text += fmt::format("  {:<20} {}\n", "Mode", core::VerifyModeName(t.mode));
  text += fmt::format("  {:<20} {}\n", "Manifest",
                      t.hasManifest ? t.manifestDigest : "none (checked against SHA256SUMS only)");
  text += fmt::format("  {:<20} {}\n", "Signature", signatureState(t));
  if (t.signatureValid) text += fmt::format("  {:<20} {} ({})\n", "Key", t.keyFingerprint, t.keyPath);
  if (t.hasManifest) {
    text += fmt::format("  {:<20} {} hashed, {} unchanged since verified\n", "Files", t.filesHashed, t.filesFromCache);
  }
  for (const auto& w : t.warnings) text += "  Warning: " + w + "\n";
  return text;
}

nlohmann::ordered_json BundleAuditLine(const core::BundleTrust& t) {
  nlohmann::ordered_json line;
  line["result"] = t.ok() ? "ok" : "refused";
  // Named because items() only refers to the object, which must outlive the loop.
  const nlohmann::ordered_json told = BundleTrustJSON(t);
  for (const auto& [key, value] : told.items()) {
    // Left out since "result" already carries it.
    if (key != "ok") line[key] = value;
  }
  return line;
}

}  // namespace kv::service

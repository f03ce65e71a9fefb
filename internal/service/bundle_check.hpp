// The offline bundle's verification as the install uses it: which keys and
// mode apply on this host, and how the result is told on the screen, in
// `install --json`, in the dry run's plan and in the audit log.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "internal/config/config.hpp"
#include "internal/core/bundle_verify.hpp"

namespace kv::service {

// The record of bundle files verified before (root's alone).
inline constexpr const char* kVerifiedBundlePath = "/var/lib/korvanta/bundle-verified.json";

struct BundleCheckSettings {
  std::string modeFlag;  // --verify; empty: the configuration's bundle.verify
  std::string keysDir = core::kTrustedKeysDir;
  std::string cachePath;  // empty: every file is hashed, nothing recorded
  bool recordCache = true;
};

// Verifies the architecture folder dir (shown as shownDir) with the mode and
// keys of the configuration and the settings. A trusted key that cannot be
// read is a problem of its own.
core::BundleTrust CheckBundle(const config::Config& config, const std::string& dir, const std::string& shownDir,
                              const BundleCheckSettings& settings);

// {"mode", "manifest", "signed", "signature", "key", "warnings", "problems"}
nlohmann::ordered_json BundleTrustJSON(const core::BundleTrust& trust);

// Lines for a person: mode, manifest digest, signature and key, files.
std::string BundleTrustText(const core::BundleTrust& trust);

// For the install's audit end line: what was verified, with which key, in
// which mode, and the result ("ok" or "refused").
nlohmann::ordered_json BundleAuditLine(const core::BundleTrust& trust);

}  // namespace kv::service

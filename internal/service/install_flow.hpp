// The install flow: the host checked first, then each step between two saves
// of the host record, stopping at the first that fails, then the closing
// facts and the validation. The components are reached only through the
// steps and the calls below, so the flow runs the same over a scripted host.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/config/config.hpp"
#include "internal/pkg/display/progress.hpp"
#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/record/record.hpp"
#include "internal/core/bundle_verify.hpp"
#include "internal/core/validate.hpp"
#include "internal/service/footprint.hpp"
#include "internal/service/seams.hpp"

namespace kv::service {

// What `install --json` tells: the host's state after the install (the
// report's document), each step's result, and whether the install changed
// anything on the host.
struct InstallOutcome {
  Status status;
  nlohmann::ordered_json document;
};

struct InstallStep {
  std::string name;
  std::string failure;  // the context of its error: "failed to install Docker: ..."
  Footprint footprint;  // claimed in the record before the step runs
  std::function<Status()> call;
};

struct InstallParts {
  const config::Config& config;
  const Seams& seams;
  bool offline = false;
  bool force = false;     // past package-owned files, and past an unreadable record
  std::string bundleDir;  // the architecture folder an offline install reads
  std::vector<InstallStep> steps;
  std::function<void(const std::string&)> log;  // each step's start and end
  // Where the image loads tell each image as it goes.
  std::function<void(std::function<void(const std::string&)>)> showImages;
  // After the last step: fills the closing screen's versions, images and
  // database, and names the programs the record keeps.
  std::function<std::vector<record::Program>(display::Progress&)> facts;
  std::function<core::ValidationResult()> validate;
  std::function<nlohmann::ordered_json()> status;       // the report's document
  std::function<nlohmann::ordered_json()> fingerprint;  // what `changed` compares
  std::vector<std::string> units;                       // the record's units
  // Offline: the bundle checked against its manifest and signature before
  // anything changes; its problems join the host's. A dry run records nothing.
  std::function<core::BundleTrust(bool dryRun)> verifyBundle;
  std::function<nlohmann::ordered_json()> components;  // each platform program's from and to
  std::function<void(const nlohmann::ordered_json&)> audit;  // the check, for the operation's audit end line
};

// Every problem on the error stream at once, and one line naming them all;
// nothing on the host is changed. The bundle's verification, when it ran,
// is kept in *bundle.
[[nodiscard]] Status CheckHost(const InstallParts& parts, std::optional<core::BundleTrust>* bundle = nullptr,
                               bool dryRun = false);

// The check, then the steps on the display.
[[nodiscard]] Status RunInstall(const InstallParts& parts);

// The same, told as one document; the steps that did not run read "not run".
[[nodiscard]] InstallOutcome RunInstallJSON(const InstallParts& parts);

// The check, then the plan; changes nothing.
[[nodiscard]] Status PlanInstall(const InstallParts& parts);

}  // namespace kv::service

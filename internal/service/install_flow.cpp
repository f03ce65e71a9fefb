#include "internal/service/install_flow.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <memory>

#include "internal/service/bundle_check.hpp"
#include "internal/service/plan.hpp"
#include "internal/service/recorder.hpp"

namespace kv::service {
namespace {

std::unique_ptr<display::Progress> progressFor(const InstallParts& p) {
  auto progress = std::make_unique<display::Progress>(false, *p.seams.output, p.seams.clock);
  if (p.log) progress->SetStepLog(p.log);
  // Each image as it is loaded; the loads call this one image at a time.
  if (p.showImages) p.showImages([shown = progress.get()](const std::string& line) { shown->StepDetail(line); });
  for (const auto& step : p.steps) progress->AddStep(step.name);
  progress->AddStep("Validating Installation");
  return progress;
}

// The step between two saves of the host record: what was there before it,
// then what it made.
Status runRecorded(const InstallStep& step, ChangeRecorder& recorder) {
  KV_TRY(recorder.Claim(step.footprint));
  Status s = step.call();
  KV_TRY(recorder.Settle(step.footprint));
  return s;
}

Status validate(const InstallParts& p, display::Progress& progress) {
  const int step = static_cast<int>(p.steps.size());
  progress.StartStep(step);
  core::ValidationResult result = p.validate();
  std::map<std::string, std::string> rows;
  for (const char* row : core::kValidationRows) rows[row] = "OK";
  if (!result.ok) {
    for (const auto& message : result.errors) rows[core::ValidationRowFor(message)] = message;
  }
  for (const char* row : core::kValidationRows) progress.AddValidationResult(row, rows[row]);
  if (result.ok) {
    progress.CompleteStep(step);
    return {};
  }
  Error err("installation validation failed");
  progress.CompleteStep(step, err);
  return std::unexpected(err);
}

// What the record keeps of the bundle: the releases deployed from its images
// name it.
std::string bundleName(const InstallParts& p, const std::optional<core::BundleTrust>& trust) {
  if (!p.offline) return "";
  if (trust && trust->hasManifest) return trust->manifestDigest;
  std::error_code ec;
  return std::filesystem::absolute(p.bundleDir, ec).string();
}

Status recordUpgrades(const nlohmann::ordered_json& changes, ChangeRecorder& recorder) {
  for (const auto& c : changes) {
    const std::string action = c.value("action", "");
    if (action == "upgraded" || action == "downgraded") {
      KV_TRY(recorder.SetProgramVersion(c.value("component", ""), c.value("to", "")));
    }
  }
  return {};
}

Status runSteps(const InstallParts& p, display::Progress& progress, const std::string& bundle) {
  ChangeRecorder recorder(p.seams.recordPath);
  if (auto opened = recorder.Open(); !opened) {
    // A record that cannot be read would let the install take the tool's
    // own files for the operator's; --force starts a new one.
    if (!p.force) return failf("%s; install --force starts a new record", opened.error().message());
  }
  for (int i = 0; i < static_cast<int>(p.steps.size()); ++i) {
    progress.StartStep(i);
    Status s = runRecorded(p.steps[i], recorder);
    // A program upgraded is recorded at once: a later step that fails must
    // not leave the record on the version that is gone.
    if (s && p.components) s = recordUpgrades(p.components(), recorder);
    if (!s) {
      Error err = wrap(p.steps[i].failure, s.error());
      progress.CompleteStep(i, err);
      return std::unexpected(err);
    }
    progress.CompleteStep(i);
  }
  const auto programs = p.facts(progress);
  KV_TRY(recorder.SetUnits(p.units));
  KV_TRY(recorder.SetPrograms(programs));
  KV_TRY(recorder.SetBundle(bundle));
  return validate(p, progress);
}

// The bundle before anything else of the install: its warnings said where
// the operator sees them, its result in the audit log.
std::vector<std::string> checkBundle(const InstallParts& p, std::optional<core::BundleTrust>* bundle, bool dryRun) {
  if (!p.offline || !p.verifyBundle) return {};
  core::BundleTrust trust = p.verifyBundle(dryRun);
  if (dryRun) {
    p.seams.output->Write(output::Stream::Out, BundleTrustText(trust));
  } else {
    for (const auto& w : trust.warnings) p.seams.output->Write(output::Stream::Err, "Warning: " + w + "\n");
    if (p.audit) p.audit(BundleAuditLine(trust));
  }
  std::vector<std::string> problems = trust.problems;
  if (bundle) *bundle = std::move(trust);
  return problems;
}

}  // namespace

Status CheckHost(const InstallParts& p, std::optional<core::BundleTrust>* bundle, bool dryRun) {
  auto problems = Preflight(p.config, p.offline, p.bundleDir, p.seams.host, p.force);
  for (auto& problem : checkBundle(p, bundle, dryRun)) problems.push_back(std::move(problem));
  if (problems.empty()) return {};
  std::string text = "The host is not ready for the installation:\n";
  std::string joined;
  for (const auto& problem : problems) {
    text += "  - " + problem + "\n";
    joined += (joined.empty() ? "" : "; ") + problem;
  }
  p.seams.output->Write(output::Stream::Err, text);
  // The one line is all a fleet run shows of a refused host: it names them too.
  return failf("%d problem(s) found before installing (nothing was changed): %s", static_cast<int>(problems.size()),
               joined);
}

Status RunInstall(const InstallParts& p) {
  std::optional<core::BundleTrust> bundle;
  KV_TRY(CheckHost(p, &bundle));
  Status s = runSteps(p, *progressFor(p), bundleName(p, bundle));
  // The full screen clears what was told before it: the bundle's warnings
  // are said again below it.
  if (bundle) {
    for (const auto& w : bundle->warnings) p.seams.output->Write(output::Stream::Err, "Warning: " + w + "\n");
  }
  return s;
}

InstallOutcome RunInstallJSON(const InstallParts& p) {
  const auto before = p.fingerprint();
  auto progress = progressFor(p);
  std::optional<core::BundleTrust> bundle;
  Status status = CheckHost(p, &bundle);
  if (status) status = runSteps(p, *progress, bundleName(p, bundle));

  InstallOutcome outcome{status, p.status()};
  auto& doc = outcome.document;
  if (bundle) doc["bundle"] = BundleTrustJSON(*bundle);
  doc["changes"] = p.components ? p.components() : nlohmann::ordered_json::array();
  doc["steps"] = nlohmann::ordered_json::array();
  for (const auto& step : progress->Steps()) {
    nlohmann::ordered_json s = {{"name", step.Name}};
    s["status"] = step.HasError ? "failed" : step.IsCompleted ? "done" : "not run";
    if (step.HasError) s["message"] = status ? std::string() : status.error().message();
    doc["steps"].push_back(s);
  }
  // An engine put back in place under another version may look the same
  // from outside, yet it was replaced and restarted.
  bool moved = false;
  for (const auto& c : doc["changes"])
    moved = moved || c.value("action", "") == "upgraded" || c.value("action", "") == "downgraded";
  doc["changed"] = moved || before != p.fingerprint();
  doc["ok"] = status.has_value() && doc.value("ok", false);
  return outcome;
}

Status PlanInstall(const InstallParts& p) {
  p.seams.output->Write(output::Stream::Out, InstallPlanText(p.config, p.offline, p.bundleDir));
  return CheckHost(p, nullptr, true);
}

}  // namespace kv::service

/*
 * Binds the manager's components into the parts that the install and uninstall flows run, and
 * carries out the bundle and backup schedule commands. For an install, the bundle check leaves the
 * verified images and files in members, and the image step later reads the images, so the check
 * has to come first and on the same manager. The component changes gathered along the way spare
 * the closing facts from asking some programs for their version again. Planning, installing and
 * the JSON install share one builder, as do uninstalling and listing its targets.
 */
#include <filesystem>

#include "internal/pkg/utils/digest.hpp"
#include "internal/service/service_manager.hpp"

namespace kv::service {

namespace fs = std::filesystem;

// The parts refer to config_ and seams_, and their callbacks hold this, so they must not be used
// after the manager is gone. Apart from the step list, the work is deferred: a callback reads the
// members as they are when the flow calls it.
InstallParts ServiceManager::installParts(bool offline) {
  InstallParts p{.config = config_, .seams = seams_};
  p.offline = offline;
  p.force = force_;
  p.bundleDir = core::getArchDir();
  p.steps = installSteps(offline);
  p.log = [this](const std::string& line) { logger_->Info(line); };
  p.showImages = [this](std::function<void(const std::string&)> detail) {
    // Both image managers get the callback, so whichever one loadImages picks reports its images.
    imageOfflineManager_.SetImageProgress(detail);
    imageOnlineManager_.SetImageProgress(detail);
  };
  p.facts = [this](display::Progress& progress) { return gatherReportFacts(progress); };
  // The closing screen shows the failures in its own rows.
  p.validate = [this] { return core::CheckInstallation(runner_, config_); };
  p.status = [this] { return HostStatusJSON(config_, runner_, reportManager_); };
  p.fingerprint = [this] { return HostFingerprint(config_, runner_); };
  p.units = {config_.Docker.SystemdService, config_.Registry.SystemdService};
  p.verifyBundle = [this](bool dryRun) {
    auto trust = CheckBundle(config_, core::getArchDir(), core::getArchDir(),
                             {.modeFlag = bundleVerify_, .cachePath = kVerifiedBundlePath, .recordCache = !dryRun});
    // Kept only from a check that passed and had a manifest; otherwise verifiedImages_ is not set
    // here, and loadImages has no new digests to hold the images to.
    if (trust.ok() && trust.hasManifest) verifiedImages_ = trust.images;
    // An older bundle without a manifest is held to the SHA256SUMS the
    // preflight checked it against.
    if (trust.ok()) {
      *verifiedFiles_ =
          trust.hasManifest ? trust.files : utils::ReadSha256Sums(core::getArchDir() + "/" + utils::kSha256SumsFile);
    }
    return trust;
  };
  p.audit = [this](const nlohmann::ordered_json& bundle) { auditNotes_["bundle"] = bundle; };
  // Emptied for each new set of parts, so that a second install or plan on this manager does not
  // report the changes of the one before. The callback below reads the list only when called,
  // after steps have had the chance to fill it.
  componentChanges_.clear();
  p.components = [this] { return ComponentChangesJSON(componentChanges_); };
  return p;
}

Status ServiceManager::WriteBundleManifest(const std::string& dir, const std::string& arch) {
  KV_ASSIGN_OR_RETURN(const std::string folder, core::BundleArchFolder(dir, arch));
  // The name comes from the folder that was found, not from arch, which may be empty: for
  // DIR/arm64 it is arm64.
  KV_ASSIGN_OR_RETURN(const auto manifest, core::DescribeBundle(folder, fs::path(folder).filename().string(), config_));
  KV_TRY(core::WriteManifest(folder, manifest));
  seams_.output->Write(output::Stream::Out,
                       fmt::format("{}/{}: written ({} files)\n", folder, core::kManifestFile, manifest.files.size()));
  return {};
}

Status ServiceManager::SignBundle(const std::string& dir, const std::string& arch, const std::string& key) {
  KV_ASSIGN_OR_RETURN(const std::string folder, core::BundleArchFolder(dir, arch));
  KV_ASSIGN_OR_RETURN(const std::string fingerprint, core::SignBundle(folder, key));
  seams_.output->Write(output::Stream::Out,
                       fmt::format("{}/{}: written (key {})\n", folder, core::kSignatureFile, fingerprint));
  return {};
}

Status ServiceManager::VerifyBundle(const std::string& dir, const std::string& arch,
                                    const std::vector<std::string>& keys) {
  KV_ASSIGN_OR_RETURN(const std::string folder, core::BundleArchFolder(dir, arch));
  // Given keys replace the host's: a release can be checked before a host trusts its key.
  config::Config c = config_;
  // Set on the copy, so that this one command checks in full whatever the configured mode, and
  // later operations still see the host's own settings.
  c.Bundle.Verify = "always";
  c.Bundle.TrustedKeys = keys;
  // With keys given, the key folder is passed empty, so the host's keys are not added to them. The
  // result stays local: verifiedImages_ and verifiedFiles_ belong to the install's own bundle and
  // are left as they were.
  const auto trust = CheckBundle(c, folder, folder, {.keysDir = keys.empty() ? core::kTrustedKeysDir : ""});
  seams_.output->Write(output::Stream::Out, BundleTrustText(trust));
  if (trust.ok()) return {};
  std::string text;
  for (const auto& problem : trust.problems) text += "  - " + problem + "\n";
  seams_.output->Write(output::Stream::Err, text);
  return failf("%d problem(s) found in %s", static_cast<int>(trust.problems.size()), folder);
}

Status ServiceManager::PlanInstall(bool offline) { return service::PlanInstall(installParts(offline)); }

std::vector<std::string> ServiceManager::UninstallTargets() {
  auto parts = uninstallParts();
  return PlannedUninstall(parts, force_);
}

// The platform steps come first, then the environment and the images.
std::vector<InstallStep> ServiceManager::installSteps(bool offline) {
  std::vector<InstallStep> steps = platformSteps(offline);
  steps.insert(steps.end(), {
      {"Configure Env", "failed configure env variables", {}, [this] { return envManager_.ConfigureEnvVariables(); }},
      {"Loading Images", "failed to load images", {}, [this, offline] { return loadImages(offline); }},
  });
  // The steps above are built with an empty footprint, filled here by step name. Renaming a step
  // therefore changes what StepFootprint is asked for, and with it what the record claims before
  // the step runs.
  for (auto& step : steps) step.footprint = StepFootprint(config_, step.name);
  return steps;
}

Status ServiceManager::Install(bool offline) { return RunInstall(installParts(offline)); }

InstallOutcome ServiceManager::InstallJSON(bool offline) { return RunInstallJSON(installParts(offline)); }

Status ServiceManager::loadImages(bool offline) {
  if (offline) {
    logger_->Info("Loading offline images...");
    if (verifiedImages_) {
      // Keyed by bare file name, without the folder the manifest gives: images/app.tar is looked
      // up as app.tar.
      std::map<std::string, core::ExpectedImage> expected;
      for (const auto& image : *verifiedImages_)
        expected[fs::path(image.file).filename().string()] = {image.manifestDigest, image.layers, image.configDigest};
      imageOfflineManager_.SetExpectedImages(std::move(expected));
    }
    return imageOfflineManager_.LoadOfflineImages((fs::path(config::kArchFolder) / "images").string());
  }
  logger_->Info("Loading online images from mirror...");
  return imageOnlineManager_.PullOnlineImages();
}

// The versions this install's steps found in place, which need not be asked
// again: a slow program (docker-compose 1.x unpacks itself on every run)
// costs an install with nothing to do most of its time.
report::DependencyVersions ServiceManager::knownVersions() const {
  report::DependencyVersions known;
  // The pointers lead into known, so a match writes straight into the result. A component outside
  // this table, such as docker, is passed over.
  const std::map<std::string, std::string*> fields = {
      {"docker-compose", &known.ComposeVersion}, {"registry", &known.RegistryVersion}, {"jq", &known.JQVersion}};
  for (const auto& change : componentChanges_) {
    const auto field = fields.find(change.component);
    // Only these actions mean that the program now stands at the version in to. For jq "unchanged"
    // at 1.7, JQVersion becomes 1.7; after any other action the field stays empty.
    const bool inPlace = change.action == "installed" || change.action == "unchanged" || change.action == "upgraded" ||
                         change.action == "downgraded";
    if (field != fields.end() && inPlace) *field->second = change.to;
  }
  return known;
}

// The closing screen's facts, and the programs the record keeps with their
// versions.
std::vector<record::Program> ServiceManager::gatherReportFacts(display::Progress& progress) {
  report::LoadedImages loaded = report::GetLoadedImages(config_.RegistryBaseURL());
  if (loaded.count > 0) {
    for (const auto& image : loaded.images) progress.AddImage(image.Name, image.Version);
  }
  auto versions = report::GetDependencyVersions(runner_, knownVersions());
  progress.SetDependencyVersions(versions);
  // A project that does not load, or has no credentials to show, leaves the database rows unset
  // and does not fail the install.
  if (auto project = core::Project::Load(core::ProjectOptionsFor(config_, ""))) {
    if (auto db = core::ScaffoldCredentials(*project)) progress.SetDBInfo(db->Host, db->User, db->Password, db->Database);
  }
  // Our engine goes by its archive's version, which later installs compare.
  const std::string docker = config_.Docker.BinRoot + "/docker";
  // Ours only when the PATH search ends at the configured folder. If it finds /usr/bin/docker
  // first, the version that was asked for is recorded instead of the configured one.
  const bool ours = utils::LookPath("docker") == docker;
  return {{"docker", docker, ours ? config_.Docker.Version : versions.DockerVersion},
          {"docker-compose", utils::LookPath("docker-compose"), versions.ComposeVersion},
          {"registry", config_.Registry.BinPath + "/registry", versions.RegistryVersion},
          {"jq", utils::LookPath("jq"), versions.JQVersion}};
}

UninstallParts ServiceManager::uninstallParts() {
  UninstallParts p{.config = config_, .log = *logger_, .seams = seams_};
  p.volumes = volumes_;
  p.stopApp = [this] { return composeManager_.StopAppIfAny(); };
  p.removeRegistry = [this](const core::RemovalPolicy& may) { return registryManager_.UninstallRegistry(may); };
  p.removeCompose = [this](const core::RemovalPolicy& may) { return composeManager_.UninstallCompose(may); };
  p.removeJQ = [this](const core::RemovalPolicy& may) { return jqManager_.UninstallJQ(may); };
  p.removeDocker = [this](const core::RemovalPolicy& may) { return dockerManager_->UninstallDocker(may); };
  p.removeGit = [this] { return gitManager_.UninstallGit(); };
  p.removeProfileBlock = [this](bool withoutRecord) -> Status {
    // Has to run before the two reads below: the copy can equal the profile only once the tool's
    // block is out of it.
    KV_TRY(envManager_.RemoveEnvVariables());
    // Without a record, the copy the install kept goes only when it holds
    // the profile as it now is again: anything else in it is the operator's.
    auto kept = utils::ReadFile("/etc/profile.bak");
    auto now = utils::ReadFile("/etc/profile");
    if (withoutRecord && kept && now && *kept == *now) ::unlink("/etc/profile.bak");
    return {};
  };
  p.stopBackupSchedule = [this] { return core::BackupScheduler(runner_).Remove(); };
  p.removeCronLine = [this] { return core::AppCreator(logger_, kArchMapping, config_, runner_).RemoveCronJob(); };
  // Tells by content, not by name: a unit counts when its text is exactly what the present
  // configuration would generate. One match of the two is enough, and a file that cannot be read
  // counts as empty text.
  p.unitsAreOurs = [this] {
    auto read = [](const std::string& path) { return utils::ReadFile(path).value_or(""); };
    return read(config_.DockerUnitPath()) == core::DockerSystemdUnit(config_) ||
           read(config_.Registry.ServicePath) == registryManager_.systemdUnit();
  };
  return p;
}

// The units are the tool's own in the host record, so uninstall takes them
// away with the rest; `off` removes them at once.
Status ServiceManager::ScheduleBackups(const std::string& schedule, const std::string& configPath) {
  core::BackupScheduler scheduler(runner_);
  if (schedule == "off") return scheduler.Remove();
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return failf("cannot find this program's path: %s", ec.message());
  // Made absolute because the scheduled runs need not start in the operator's current folder; an
  // empty path stays empty and means the default.
  const std::string config = configPath.empty() ? "" : fs::absolute(configPath).string();
  KV_ASSIGN_OR_RETURN(const auto units, core::BackupUnits(schedule, exe.string(), fs::current_path().string(), config));
  const Footprint footprint{.files = {scheduler.ServicePath(), scheduler.TimerPath()}};
  ChangeRecorder recorder(seams_.recordPath);
  KV_TRY(recorder.Open());
  // Claimed before the units are written, so that an install failing halfway still leaves them
  // named in the record for uninstall. Settle comes last, once the files have their final content.
  KV_TRY(recorder.Claim(footprint));
  KV_TRY(scheduler.Install(units));
  KV_TRY(recorder.Settle(footprint));
  logger_->Info("Backups scheduled", {{"schedule", schedule}});
  return {};
}

Status ServiceManager::Uninstall() {
  auto parts = uninstallParts();
  return RunUninstall(parts, force_);
}

}  // namespace kv::service

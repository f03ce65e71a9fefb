#include "internal/service/manager.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "internal/core/app_create.hpp"
#include "internal/core/app_templates.hpp"
#include "internal/core/backup.hpp"
#include "internal/core/backup_schedule.hpp"
#include "internal/core/bundle.hpp"
#include "internal/core/bundle_manifest.hpp"
#include "internal/service/bundle_check.hpp"
#include "internal/core/compose.hpp"
#include "internal/core/deps.hpp"
#include "internal/core/docker.hpp"
#include "internal/core/env.hpp"
#include "internal/core/git.hpp"
#include "internal/core/images_offline.hpp"
#include "internal/core/images_online.hpp"
#include "internal/core/jq.hpp"
#include "internal/core/program.hpp"
#include "internal/core/registry.hpp"
#include "internal/core/report.hpp"
#include "internal/core/sql_reload.hpp"
#include "internal/core/validate.hpp"
#include "internal/pkg/display/progress.hpp"
#include "internal/pkg/output/output.hpp"
#include "internal/pkg/report/inventory.hpp"
#include "internal/pkg/utils/files.hpp"
#include "internal/pkg/utils/interrupt_exit.hpp"
#include "internal/pkg/utils/package.hpp"
#include "internal/service/footprint.hpp"
#include "internal/service/backup_status.hpp"
#include "internal/service/releases.hpp"
#include "internal/service/install_flow.hpp"
#include "internal/service/plan.hpp"
#include "internal/service/preflight.hpp"
#include "internal/service/recorder.hpp"
#include "internal/service/status_json.hpp"
#include "internal/service/uninstall.hpp"
#include "kv_build_info.hpp"

namespace kv::service {
namespace {

namespace fs = std::filesystem;

const std::map<std::string, std::string> kArchMapping = {{"x86_64", "amd64"}, {"aarch64", "arm64"}};
const std::map<std::string, std::string> kImageMapping = {{"nginx", "nginxinc/nginx-unprivileged"}};

class ServiceManager final : public Manager {
 public:
  ServiceManager(const config::Config& config, std::shared_ptr<logger::Logger> logger, Seams seams,
                 std::unique_ptr<core::DockerManager> docker)
      : config_(config),
        seams_(std::move(seams)),
        runner_(*seams_.runner),
        logger_(std::move(logger)),
        dockerManager_(std::move(docker)),
        composeManager_(config_, logger_, runner_),
        registryManager_(config_, logger_, runner_),
        jqManager_(config_, logger_, runner_),
        envManager_(config_, logger_, runner_),
        imageOfflineManager_(config_, logger_, kImageMapping),
        imageOnlineManager_(config_, logger_, kArchMapping),
        reportManager_(config_, logger_, runner_),
        gitManager_(config_, logger_, runner_),
        sqlManager_(logger_),
        dm_(config_, utils::DetectPackageManager(), runner_) {}

  void SetForce(bool force) override { force_ = force; }
  void SetBundleVerify(const std::string& mode) override { bundleVerify_ = mode; }
  nlohmann::ordered_json AuditNotes() const override { return auditNotes_; }

  void SetHostIdentifier(std::function<std::string()> identifier) override {
    reportManager_.SetAuditRows([] { return AuditRows(AuditStatusJSON(kAuditLogPath)); });
    reportManager_.SetBackupRows([this] { return BackupRows(backupStatus()); });
    reportManager_.SetHostIdentifier(std::move(identifier));
  }

  Status Install(bool offline) override;
  InstallOutcome InstallJSON(bool offline) override;
  Status PlanInstall(bool offline) override;
  Status Uninstall() override;
  std::vector<std::string> UninstallTargets() override;

  Status Report() override {
    logger_->Info("Generating image status report...");
    reportManager_.SetOutput(*seams_.output);
    return reportManager_.GenerateReport();
  }

  // Overdue backups fail the report's checks like a broken component.
  nlohmann::ordered_json ReportJSON() override {
    auto doc = HostStatusJSON(config_, runner_, reportManager_);
    const bool ok = doc["ok"].get<bool>();
    doc.erase("ok");
    doc["backups"] = backupStatus();
    doc["ok"] = ok && !BackupsOverdue(doc["backups"]);
    return doc;
  }

  bool ChecksPass() override {
    const bool installed = core::ValidateInstallation(runner_, *seams_.output, config_).ok;
    return installed && !BackupsOverdue(backupStatus());
  }

  Status InitApp() override {
    core::AppCreator creator(logger_, kArchMapping, config_, runner_);
    KV_TRY(creator.InitApp());
    if (!creator.AddedCronLine()) return {};
    ChangeRecorder recorder(seams_.recordPath);
    KV_TRY(recorder.Open());
    return recorder.SetCronLine(std::string(core::kLogrotateCronLine));
  }

  Status Initialize() override {
    logger_->Info("Initializing service...");
    if (auto s = composeManager_.UpdateMySQLPassword(); !s)
      return failWrap("failed to update MySQL password", s.error());
    logger_->Info("Service initialized successfully");
    return {};
  }

  Status BuildApp(const std::vector<std::string>& services) override {
    if (auto s = composeManager_.UpdateProjectName(); !s) return failWrap("failed to update project name", s.error());
    return composeManager_.BuildApp(services);
  }

  Status InstallDeps() override {
    logger_->Info("Installing system dependencies...");
    Status s = dm_.InstallDependencies(*logger_);
    // Even after a failure: what did get installed is the tool's to remove.
    if (!dm_.Installed().empty()) {
      ChangeRecorder recorder(seams_.recordPath);
      KV_TRY(recorder.Open());
      KV_TRY(recorder.AddPackages(dm_.Installed()));
    }
    return s;
  }
  Status UninstallDeps() override {
    logger_->Info("Removing system dependencies...");
    return dm_.RemoveDependencies(*logger_);
  }
  Status UpdateDeps() override {
    logger_->Info("Updating system dependencies...");
    return dm_.UpdateDependencies(*logger_);
  }

  Status CreateBundle(const std::string& archDir, const std::string& outputDir, const std::string& signKey) override {
    core::BundleCreator creator(config_, logger_, kArchMapping, *seams_.output);
    return creator.CreateBundle(archDir.empty() ? core::getArchDir() : archDir, outputDir.empty() ? "." : outputDir,
                                signKey);
  }
  Status WriteBundleManifest(const std::string& dir, const std::string& arch) override;
  Status SignBundle(const std::string& dir, const std::string& arch, const std::string& key) override;
  Status VerifyBundle(const std::string& dir, const std::string& arch, const std::vector<std::string>& keys) override;

  Result<core::BackupMeta> CreateBackup(const std::string& trigger) override { return backupManager().Create(trigger); }
  Result<std::vector<core::BackupMeta>> ListBackups() override { return backupManager().List(); }
  Result<core::BackupMeta> VerifyBackup(const std::string& name) override { return backupManager().Verify(name); }
  Status RestoreBackup(const std::string& name) override { return backupManager().Restore(name); }
  Status ScheduleBackups(const std::string& schedule, const std::string& configPath) override;
  Result<core::Release> DeployApp() override { return releaseManager().Deploy(); }
  Result<core::Release> RollbackApp(std::optional<int> to) override { return releaseManager().Rollback(to); }
  Result<int> RollbackTarget(std::optional<int> to) override { return releaseManager().RollbackTarget(to); }
  Result<std::vector<core::Release>> ListReleases() override { return releaseManager().List(); }
  Result<std::string> ReleaseBackup(int number) override { return releaseManager().BackupAfter(number); }

  Status ExecuteSQLFiles() override {
    logger_->Info("Executing SQL files...");
    return sqlManager_.ExecuteSQLFiles();
  }

  Status Shutdown(const std::vector<std::string>& services) override {
    logger_->Info("Performing cleanup before shutdown...");
    if (auto s = composeManager_.StopAppUntilGone(services); !s) {
      logger_->Warn(fmt::sprintf("Failed to stop application: %s", s.error().message()));
    }
    return {};
  }

  Status RunApp(const std::vector<std::string>& s) override { return composeManager_.RunApp(s); }
  Status StopApp(const std::vector<std::string>& s) override { return composeManager_.StopApp(s); }
  Status ShowAppStatus(const std::vector<std::string>& s) override { return composeManager_.ShowAppStatus(s); }
  Status ExecuteComposeCmd(const std::vector<std::string>& a) override { return composeManager_.ExecuteComposeCmd(a); }

 private:
  nlohmann::ordered_json backupStatus() {
    return BackupStatusJSON(config_.Backup.Path, core::BackupScheduler(runner_).TimerPath(), kAuditLogPath,
                            std::chrono::system_clock::now());
  }
  core::BackupManager backupManager() {
    return core::BackupManager({.folder = config_.Backup.Path,
                                .retentionDays = static_cast<int>(config_.Backup.RetentionDays),
                                .keepMin = static_cast<int>(config_.Backup.KeepMin),
                                .toolVersion = KV_VERSION},
                               logger_, runner_);
  }
  core::ReleaseManager releaseManager() {
    return NewReleaseManager(config_, logger_, runner_, [this] { return backupManager(); },
                             [this](const std::string& folder) -> std::optional<std::uint64_t> {
                               auto space = seams_.host.freeSpace(folder);
                               return space ? std::optional(space->first) : std::nullopt;
                             });
  }
  InstallParts installParts(bool offline);
  std::vector<InstallStep> installSteps(bool offline);
  UninstallParts uninstallParts();
  Status loadImages(bool offline);
  std::vector<record::Program> gatherReportFacts(display::Progress& progress);

  const config::Config& config_;
  Seams seams_;
  utils::ProcessRunner& runner_;
  bool force_ = false;
  std::string bundleVerify_;  // --verify; empty: the configuration's
  nlohmann::ordered_json auditNotes_ = nlohmann::ordered_json::object();
  // The images of the manifest this install verified, which the load holds
  // each archive to as it uploads it.
  std::optional<std::vector<core::BundleImage>> verifiedImages_;
  std::shared_ptr<logger::Logger> logger_;
  std::unique_ptr<core::DockerManager> dockerManager_;
  core::ComposeManager composeManager_;
  core::RegistryManager registryManager_;
  core::JQManager jqManager_;
  core::EnvManager envManager_;
  core::ImageOfflineManager imageOfflineManager_;
  core::ImageOnlineManager imageOnlineManager_;
  core::ReportManager reportManager_;
  core::GitManager gitManager_;
  core::SQLManager sqlManager_;
  core::DependencyManager dm_;
  // Where everything the flows show goes: the steps, the plan, the problems
  // found before an install.
};

InstallParts ServiceManager::installParts(bool offline) {
  InstallParts p{.config = config_, .seams = seams_};
  p.offline = offline;
  p.force = force_;
  p.bundleDir = core::getArchDir();
  p.steps = installSteps(offline);
  p.log = [this](const std::string& line) { logger_->Info(line); };
  p.showImages = [this](std::function<void(const std::string&)> detail) {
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
    if (trust.ok() && trust.hasManifest) verifiedImages_ = trust.images;
    return trust;
  };
  p.audit = [this](const nlohmann::ordered_json& bundle) { auditNotes_["bundle"] = bundle; };
  return p;
}

Status ServiceManager::WriteBundleManifest(const std::string& dir, const std::string& arch) {
  KV_ASSIGN_OR_RETURN(const std::string folder, core::BundleArchFolder(dir, arch));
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
  c.Bundle.Verify = "always";
  c.Bundle.TrustedKeys = keys;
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

std::vector<InstallStep> ServiceManager::installSteps(bool offline) {
  std::vector<InstallStep> steps = {
      {"Installing Docker",
       "failed to install Docker",
       {},
       [this, offline] { return dockerManager_->InstallDocker(offline); }},
      {"Installing Docker Compose",
       "failed to install Docker Compose",
       {},
       [this, offline] { return composeManager_.InstallCompose(offline); }},
      {"Installing Registry",
       "failed to install Registry",
       {},
       [this, offline] { return registryManager_.InstallRegistry(offline); }},
      {"Installing Jq", "failed to install jq", {}, [this, offline] { return jqManager_.InstallJQ(offline); }},
      {"Configure Env", "failed configure env variables", {}, [this] { return envManager_.ConfigureEnvVariables(); }},
      {"Loading Images", "failed to load images", {}, [this, offline] { return loadImages(offline); }},
  };
  for (auto& step : steps) step.footprint = StepFootprint(config_, step.name);
  return steps;
}

Status ServiceManager::Install(bool offline) { return RunInstall(installParts(offline)); }

InstallOutcome ServiceManager::InstallJSON(bool offline) { return RunInstallJSON(installParts(offline)); }

Status ServiceManager::loadImages(bool offline) {
  if (offline) {
    logger_->Info("Loading offline images...");
    if (verifiedImages_) {
      std::map<std::string, core::ExpectedImage> expected;
      for (const auto& image : *verifiedImages_)
        expected[fs::path(image.file).filename().string()] = {image.manifestDigest, image.layers};
      imageOfflineManager_.SetExpectedImages(std::move(expected));
    }
    return imageOfflineManager_.LoadOfflineImages((fs::path(config::kArchFolder) / "images").string());
  }
  logger_->Info("Loading online images from mirror...");
  return imageOnlineManager_.PullOnlineImages();
}

// The closing screen's facts, and the programs the record keeps with their
// versions.
std::vector<record::Program> ServiceManager::gatherReportFacts(display::Progress& progress) {
  report::LoadedImages loaded = report::GetLoadedImages(config_.RegistryBaseURL());
  if (loaded.count > 0) {
    for (const auto& image : loaded.images) progress.AddImage(image.Name, image.Version);
  }
  auto versions = report::GetDependencyVersions(runner_);
  progress.SetDependencyVersions(versions);
  if (auto db = report::GetDBCredentials()) progress.SetDBInfo(db->Host, db->User, db->Password, db->Database);
  return {{"docker", config_.Docker.BinRoot + "/docker", versions.DockerVersion},
          {"docker-compose", utils::LookPath("docker-compose"), versions.ComposeVersion},
          {"registry", config_.Registry.BinPath + "/registry", versions.RegistryVersion},
          {"jq", utils::LookPath("jq"), versions.JQVersion}};
}

UninstallParts ServiceManager::uninstallParts() {
  UninstallParts p{.config = config_, .log = *logger_, .seams = seams_};
  p.stopApp = [this] { return composeManager_.StopApp({}); };
  p.removeRegistry = [this](const core::RemovalPolicy& may) { return registryManager_.UninstallRegistry(may); };
  p.removeCompose = [this](const core::RemovalPolicy& may) { return composeManager_.UninstallCompose(may); };
  p.removeJQ = [this](const core::RemovalPolicy& may) { return jqManager_.UninstallJQ(may); };
  p.removeDocker = [this](const core::RemovalPolicy& may) { return dockerManager_->UninstallDocker(may); };
  p.removeGit = [this] { return gitManager_.UninstallGit(); };
  p.removeProfileBlock = [this](bool withoutRecord) -> Status {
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
  const std::string config = configPath.empty() ? "" : fs::absolute(configPath).string();
  KV_ASSIGN_OR_RETURN(const auto units, core::BackupUnits(schedule, exe.string(), fs::current_path().string(), config));
  const Footprint footprint{.files = {scheduler.ServicePath(), scheduler.TimerPath()}};
  ChangeRecorder recorder(seams_.recordPath);
  KV_TRY(recorder.Open());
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

const char* signalDescription(int sig) {
  if (sig == SIGINT) return "interrupt";
  if (sig == SIGTERM) return "terminated";
  if (sig == SIGHUP) return "hangup";
  return ::strsignal(sig);
}

}  // namespace

Seams RealSeams() {
  Seams seams;
  seams.runner = &utils::DefaultRunner();
  seams.host = RealHost();
  seams.output = &output::Process();
  seams.recordPath = kHostRecordPath;
  return seams;
}

Result<std::unique_ptr<Manager>> NewManager(const config::Config& config, std::shared_ptr<logger::Logger> logger,
                                            Seams seams) {
  auto docker = core::NewDockerManager(config, logger, *seams.runner);
  if (!docker) return failWrap("failed to create docker manager", docker.error());
  return std::make_unique<ServiceManager>(config, std::move(logger), std::move(seams), std::move(*docker));
}

Manager& initManager(const config::Config* config, std::shared_ptr<logger::Logger> logger) {
  if (config == nullptr) logger->Fatal("Configuration not loaded");
  // The engine and the registry are run by name; their configured folders
  // may lie off the operator's PATH.
  utils::EnsureOnPath({config->Docker.BinRoot, config->Registry.BinPath});
  auto made = NewManager(*config, logger, RealSeams());
  if (!made) logger->Fatal("Failed to create manager: " + made.error().message());
  // Lives to the end of the process: the signal watcher may use it at any time.
  static Manager* manager = nullptr;
  manager = made->release();

  // An interrupt ends only what the command started (see interrupt_exit.hpp);
  // the log says which signal it was.
  utils::SetInterruptNotice([logger](int sig) {
    logger->Info(fmt::sprintf("Received signal %s, shutting down...", signalDescription(sig)));
  });
  return *manager;
}

}  // namespace kv::service

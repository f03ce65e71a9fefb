// The service manager as the tool wires it: the installers, the
// application's and the backups' managers, and the flows built from them.
// manager.cpp makes it; manager_parts.cpp holds its flows' parts.
#pragma once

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
#include "internal/service/platform_upgrade.hpp"
#include "internal/service/releases.hpp"
#include "internal/service/install_flow.hpp"
#include "internal/service/plan.hpp"
#include "internal/service/preflight.hpp"
#include "internal/service/recorder.hpp"
#include "internal/service/status_json.hpp"
#include "internal/service/uninstall.hpp"
#include "kv_build_info.hpp"

namespace kv::service {

// Keys are machine names as uname -m reports them, values the names container images use for the
// same processors, so "x86_64" becomes "amd64". The online image manager, the application creator
// and the bundle creator are all given this table. A machine outside the two entries has no
// translation here.
inline const std::map<std::string, std::string> kArchMapping = {{"x86_64", "amd64"}, {"aarch64", "arm64"}};
// Another name for the table in core, not a copy, so an entry added there reaches the offline
// image manager without a change here.
inline const std::map<std::string, std::string>& kImageMapping = core::kArchiveRepositories;

// Puts each command behind the Manager interface and passes it to the component that does the
// work. The installers, image managers and report manager live as long as this object and share
// its configuration, logger or runner, while backup and release managers are built afresh for each
// call, so those see the compose project and the host record as they are at that moment. Commands
// that change what the tool must later remove also write it to the host record through a
// ChangeRecorder.
class ServiceManager final : public Manager {
 public:
  // Members are initialised in the order they are declared, not the order listed here. The seams
  // are moved in before runner_ is bound to *seams_.runner, so seams.runner must be set, although
  // a default Seams leaves it null. The managers are given logger_ and config_ rather than the
  // parameters, because the logger parameter has been moved from by then.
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
        sqlManager_(logger_, {.files = config_.App.ComposeFiles, .databases = config_.App.Databases}, runner_),
        dm_(config_, utils::DetectPackageManager(), runner_) {
    // The four installers get the shared object while it is still empty, and a later verification
    // fills it in place. Pointing verifiedFiles_ at a new object instead would leave them with the
    // old one. The docker manager must not be null here.
    dockerManager_->UseVerifiedFiles(verifiedFiles_);
    composeManager_.UseVerifiedFiles(verifiedFiles_);
    registryManager_.UseVerifiedFiles(verifiedFiles_);
    jqManager_.UseVerifiedFiles(verifiedFiles_);
  }

  void SetForce(bool force) override { force_ = force; }
  void SetBundleVerify(const std::string& mode) override { bundleVerify_ = mode; }
  void SetAllowDowngrade(bool allow) override { allowDowngrade_ = allow; }
  void SetRemoveVolumes(bool remove) override { volumes_.remove = remove; }
  nlohmann::ordered_json AuditNotes() const override { return auditNotes_; }

  // Besides storing the identifier, this gives the report its audit and backup rows. Both are
  // passed as functions, so the figures are read when the report calls them and not now. Capturing
  // this is sound because reportManager_ is a member and does not outlive the object.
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

  // Overdue backups fail the report's checks like a broken component, and
  // so does a project database that is missing or does not answer.
  nlohmann::ordered_json ReportJSON() override {
    auto doc = HostStatusJSON(config_, runner_, reportManager_);
    // The host's own verdict is read and then taken out because ordered JSON keeps insertion
    // order: setting it again at the end places "ok" after "backups" and lets it cover the extra
    // checks. A host that passes with no overdue backup but one project failure therefore ends
    // with "ok" false.
    const bool ok = doc["ok"].get<bool>();
    doc.erase("ok");
    doc["backups"] = backupStatus();
    doc["ok"] = ok && !BackupsOverdue(doc["backups"]) && doc["project"]["failures"].empty();
    return doc;
  }

  bool ChecksPass() override {
    // The validation runs first and writes its findings to the output. The backups are looked at
    // only if it passed, and the project only if no backup is overdue, so a false result does not
    // tell which of the later checks would also have failed.
    const bool installed = core::ValidateInstallation(runner_, *seams_.output, config_).ok;
    return installed && !BackupsOverdue(backupStatus()) && ProjectFailures().empty();
  }

  std::vector<std::string> ProjectFailures() override {
    // A project reading the report manager already holds is reused, and a new one is made only
    // when there is none. The failures are then those of that earlier reading, not necessarily of
    // this moment.
    const auto project = reportManager_.LastProject();
    return project ? project->Failures() : reportManager_.ReadProject().Failures();
  }

  Status InitApp() override {
    core::AppCreator creator(logger_, kArchMapping, config_, runner_);
    KV_TRY(creator.InitApp());
    // The line goes into the record only when this run added it. One that was already in place is
    // not claimed as the tool's own.
    if (!creator.AddedCronLine()) return {};
    ChangeRecorder recorder(seams_.recordPath);
    // Open has to come before the setter: every setter saves the whole record, so a recorder that
    // had not loaded the existing one would replace it with a nearly empty one.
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
    // The build starts only after the project name was updated; a failure here leaves the images
    // unbuilt.
    if (auto s = composeManager_.UpdateProjectName(); !s) return failWrap("failed to update project name", s.error());
    return composeManager_.BuildApp(services);
  }

  Status InstallDeps() override {
    logger_->Info("Installing system dependencies...");
    // The result is held back until the packages are recorded, then returned. If the recording
    // itself fails, that error is returned in its place.
    Status s = dm_.InstallDependencies(*logger_);
    // Even after a failure: what did get installed is the tool's to remove.
    if (!dm_.Installed().empty()) {
      ChangeRecorder recorder(seams_.recordPath);
      KV_TRY(recorder.Open());
      // Names already recorded are skipped, so repeated runs add up without duplicates: a record
      // with a and b, followed by a run that installed b and c, ends as a, b, c.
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
    // An empty archDir falls back to core::getArchDir(), and an empty outputDir to the current
    // folder.
    return creator.CreateBundle(archDir.empty() ? core::getArchDir() : archDir, outputDir.empty() ? "." : outputDir,
                                signKey);
  }
  Status WriteBundleManifest(const std::string& dir, const std::string& arch) override;
  Status SignBundle(const std::string& dir, const std::string& arch, const std::string& key) override;
  Status VerifyBundle(const std::string& dir, const std::string& arch, const std::vector<std::string>& keys) override;

  Result<std::vector<core::BackupMeta>> CreateBackups(const std::string& trigger, const std::string& service) override {
    return backupManager(service).CreateEach(trigger);
  }
  Result<core::BackupCatalogue> ListBackups() override { return backupManager().List(); }
  Result<core::BackupMeta> VerifyBackup(const std::string& name, const std::string& service) override {
    return backupManager(service).Verify(name);
  }
  // The services a restore stopped come back on the release that runs,
  // through its health gate, as after any other change below them.
  Result<core::BackupManager::Restored> RestoreBackup(const std::string& name, const std::string& service) override {
    // The release manager is built inside the callback, so the host record is read when the
    // restore asks for the services to resume, not when the restore begins.
    return backupManager(service).Restore(name, [this] { return releaseManager().Resume(); });
  }
  Status ScheduleBackups(const std::string& schedule, const std::string& configPath) override;
  Result<core::Release> DeployApp(bool withoutBackup) override {
    // The flag is turned round: withoutBackup true gives backupFirst false, and the backup step
    // then logs a warning and returns an empty id instead of calling BackupBeforeChange.
    return releaseManager(!withoutBackup).Deploy();
  }
  Result<core::Release> RollbackApp(std::optional<int> to) override { return releaseManager().Rollback(to); }
  Result<int> RollbackTarget(std::optional<int> to) override { return releaseManager().RollbackTarget(to); }
  Result<std::vector<core::Release>> ListReleases() override { return releaseManager().List(); }
  Result<std::string> ReleaseBackup(int number) override { return releaseManager().BackupAfter(number); }

  Status ExecuteSQLFiles(const std::string& service) override {
    logger_->Info("Executing SQL files...");
    return sqlManager_.ExecuteSQLFiles(service);
  }

  Status Shutdown(const std::vector<std::string>& services) override {
    logger_->Info("Performing cleanup before shutdown...");
    // A failed stop is logged as a warning and the method still returns success, so a caller
    // cannot learn from the status whether the application stopped.
    if (auto s = composeManager_.StopAppUntilGone(services); !s) {
      logger_->Warn(fmt::sprintf("Failed to stop application: %s", s.error().message()));
    }
    return {};
  }

  // A restore killed with services stopped is owed their start: they come
  // up with whatever the operator starts.
  Status RunApp(const std::vector<std::string>& s) override {
    // The compose manager starts the list handed to the callback, not s, since that list can also
    // hold services a cut-off restore left stopped.
    return backupManager().StartWithCutRestore(s, [this](const auto& all) { return composeManager_.RunApp(all); });
  }
  Status StopApp(const std::vector<std::string>& s) override { return composeManager_.StopApp(s); }
  Status ShowAppStatus(const std::vector<std::string>& s) override { return composeManager_.ShowAppStatus(s); }
  Status ExecuteComposeCmd(const std::vector<std::string>& a) override { return composeManager_.ExecuteComposeCmd(a); }

 private:
  nlohmann::ordered_json backupStatus() {
    // Worked out anew on every call against the current time, for the report's rows, its JSON and
    // ChecksPass alike.
    return BackupStatusJSON(config_.Backup.Path, core::BackupScheduler(runner_).TimerPath(), kAuditLogPath,
                            std::chrono::system_clock::now());
  }
  // The project is read as docker-compose reads it, with the files and
  // database services the configuration names.
  core::BackupManager backupManager(const std::string& service = "") {
    // An empty service, the default, names no single database service.
    core::BackupSettings settings{.folder = config_.Backup.Path,
                                  .retentionDays = static_cast<int>(config_.Backup.RetentionDays),
                                  .keepMin = static_cast<int>(config_.Backup.KeepMin),
                                  .toolVersion = KV_VERSION,
                                  .service = service};
    // A project that does not load is no error at this point: the result is handed on whole,
    // failure included, and a manager is still returned. Warnings are logged each time a manager
    // is built, so a command that builds two can show them twice.
    auto project = core::Project::Load({.files = config_.App.ComposeFiles, .databases = config_.App.Databases});
    if (project) {
      for (const auto& w : project->Warnings()) logger_->Warn(w);
    }
    // Must come before the next line, which moves settings into the manager.
    core::UseProject(settings, project);
    return core::BackupManager(std::move(settings), logger_, runner_);
  }
  FreeSpace freeSpace() {
    // The host answers with free bytes and a device; the release code needs just the bytes, so
    // {1200, 5} becomes 1200. With a newest backup of 1000 bytes a deploy wants 1000 + 250 = 1250
    // and is refused at 1200. An unknown amount stays empty, which does not block the deploy.
    return [this](const std::string& folder) -> std::optional<std::uint64_t> {
      auto space = seams_.host.freeSpace(folder);
      return space ? std::optional(space->first) : std::nullopt;
    };
  }
  core::ReleaseManager releaseManager(bool backupFirst = true) {
    // Load can fail, or succeed with no record there; both give an empty bundle name. Unlike the
    // commands that write the record, a damaged one does not stop a release command here.
    auto loaded = record::Load(seams_.recordPath);
    std::string bundle = loaded && *loaded ? (*loaded)->bundle : "";
    // Backups are passed as a factory, so a BackupManager is built only once a deploy has found a
    // running database and room for its backup. The factory and the free space function capture
    // this, so the release manager must not outlive this object.
    return NewReleaseManager(config_, logger_, runner_, [this] { return backupManager(); }, freeSpace(),
                             std::move(bundle), backupFirst);
  }
  InstallParts installParts(bool offline);
  std::vector<InstallStep> installSteps(bool offline);
  // platform_steps.cpp
  std::vector<InstallStep> platformSteps(bool offline);
  ComponentSteps engineSteps(bool offline);
  ComponentSteps programSteps(const core::ProgramFile& program, const std::string& dest, bool offline,
                              std::function<Status()> install, std::function<Status()> check);
  std::function<Status()> answersVersion(const std::string& name, const std::string& path);
  std::optional<std::string> installedAsVerified(const core::ProgramFile& program, const std::string& dest) const;
  Status restartRegistry();
  Status installComponent(const ComponentSteps& steps, bool offline);
  bool ownsProgram(const std::string& path) const;
  UninstallParts uninstallParts();
  Status loadImages(bool offline);
  std::vector<record::Program> gatherReportFacts(display::Progress& progress);
  report::DependencyVersions knownVersions() const;

  // Held by reference, as the code that builds release managers does too, so the caller's
  // configuration must outlive this object.
  const config::Config& config_;
  Seams seams_;
  // Refers to the runner the seams point at and does not own it. It has to stay declared after
  // seams_, from which it is initialised.
  utils::ProcessRunner& runner_;
  bool force_ = false;
  VolumePolicy volumes_;
  std::string bundleVerify_;  // --verify; empty: the configuration's
  bool allowDowngrade_ = false;
  // What this install did to each platform program.
  std::vector<ComponentChange> componentChanges_;
  // Starts as an empty object rather than null, so AuditNotes gives {} when nothing was noted.
  nlohmann::ordered_json auditNotes_ = nlohmann::ordered_json::object();
  // The images of the manifest this install verified, which the load holds
  // each archive to as it uploads it.
  std::optional<std::vector<core::BundleImage>> verifiedImages_;
  // Its files, filled once it verified: every installer takes them as they
  // were checked. Made before the managers that share it.
  std::shared_ptr<core::VerifiedFiles> verifiedFiles_ = std::make_shared<core::VerifiedFiles>();
  // Declared ahead of the managers below because their constructors are given it; moving it after
  // them would hand them a logger not yet constructed.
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
  // Kept as a member, and InstallDeps asks the same object for Installed() after the run to learn
  // what to record.
  core::DependencyManager dm_;
  // Where everything the flows show goes: the steps, the plan, the problems
  // found before an install.
};

}  // namespace kv::service

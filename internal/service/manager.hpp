// The service manager: the one object through which every command reaches
// the components, and the install and uninstall flows that chain them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/config/config.hpp"
#include "internal/core/backup.hpp"
#include "internal/core/release_store.hpp"
#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/logger/logger.hpp"
#include "internal/service/install_flow.hpp"
#include "internal/service/seams.hpp"

namespace kv::service {

class Manager {
 public:
  virtual ~Manager() = default;

  // Checks the host first (every problem at once, nothing changed when there
  // is one), then runs the steps.
  [[nodiscard]] virtual Status Install(bool offline) = 0;
  // The same install, told as one document for automation.
  [[nodiscard]] virtual InstallOutcome InstallJSON(bool offline) = 0;
  // The same checks, then the steps and what each would write; changes
  // nothing.
  [[nodiscard]] virtual Status PlanInstall(bool offline) = 0;
  [[nodiscard]] virtual Status Uninstall() = 0;
  // What an uninstall would take off this host, one line each; empty when
  // nothing of ours is there.
  [[nodiscard]] virtual std::vector<std::string> UninstallTargets() = 0;
  [[nodiscard]] virtual Status Report() = 0;
  // The host's state as one JSON document; "ok" is true when every check
  // passed.
  [[nodiscard]] virtual nlohmann::ordered_json ReportJSON() = 0;
  // Runs the validation checks, printing the failures; true when all pass.
  [[nodiscard]] virtual bool ChecksPass() = 0;
  // Why the project fails the report's checks (a database named but missing,
  // one not answering), from the last report; empty when nothing does.
  [[nodiscard]] virtual std::vector<std::string> ProjectFailures() = 0;
  [[nodiscard]] virtual Status InitApp() = 0;
  [[nodiscard]] virtual Status Initialize() = 0;
  [[nodiscard]] virtual Status BuildApp(const std::vector<std::string>& services) = 0;
  [[nodiscard]] virtual Status InstallDeps() = 0;
  [[nodiscard]] virtual Status UninstallDeps() = 0;
  [[nodiscard]] virtual Status UpdateDeps() = 0;
  // The offline bundle of archDir ("" for this build's) in outputDir ("" for
  // the current folder), made on this connected machine.
  // signKey: a private key file its manifest is signed with ("" for none).
  [[nodiscard]] virtual Status CreateBundle(const std::string& archDir, const std::string& outputDir,
                                            const std::string& signKey) = 0;
  // The manifest of a bundle assembled by hand: DIR/ARCH, or DIR when it is
  // the architecture folder ("" arch: the one DIR holds).
  [[nodiscard]] virtual Status WriteBundleManifest(const std::string& dir, const std::string& arch) = 0;
  [[nodiscard]] virtual Status SignBundle(const std::string& dir, const std::string& arch, const std::string& key) = 0;
  // Signature and files; keys: public key files, none for the host's trusted keys.
  [[nodiscard]] virtual Status VerifyBundle(const std::string& dir, const std::string& arch,
                                            const std::vector<std::string>& keys) = 0;
  [[nodiscard]] virtual Status ExecuteSQLFiles(const std::string& service) = 0;
  // A backup of each database service of the project, or only of
  // `service`; trigger: why it was taken.
  [[nodiscard]] virtual Result<std::vector<core::BackupMeta>> CreateBackups(const std::string& trigger,
                                                                           const std::string& service) = 0;
  // The backups, newest first.
  [[nodiscard]] virtual Result<core::BackupCatalogue> ListBackups() = 0;
  // name: a backup id or "latest" (of `service` when one is named, else the
  // newest of any); each acts on the backup's own service.
  [[nodiscard]] virtual Result<core::BackupMeta> VerifyBackup(const std::string& name, const std::string& service) = 0;
  [[nodiscard]] virtual Result<core::BackupManager::Restored> RestoreBackup(const std::string& name,
                                                                          const std::string& service) = 0;
  // "daily", "hourly" or "off"; configPath: the --config the runs use ("" for the default).
  [[nodiscard]] virtual Status ScheduleBackups(const std::string& schedule, const std::string& configPath) = 0;
  // A new release of the project as it stands, kept only when it passes the
  // health gate; otherwise the current release is brought back.
  // withoutBackup: no backup first (--no-backup).
  [[nodiscard]] virtual Result<core::Release> DeployApp(bool withoutBackup) = 0;
  // To release `to`, or to the one before the current release.
  [[nodiscard]] virtual Result<core::Release> RollbackApp(std::optional<int> to) = 0;
  // The release RollbackApp(to) would bring back.
  [[nodiscard]] virtual Result<int> RollbackTarget(std::optional<int> to) = 0;
  [[nodiscard]] virtual Result<std::vector<core::Release>> ListReleases() = 0;
  // The backup that holds the database as release `number` left it.
  [[nodiscard]] virtual Result<std::string> ReleaseBackup(int number) = 0;
  // Stops what an interrupted start was bringing up: the named services, or
  // the whole application when none is named, until no container of theirs
  // is left. Failures are logged; always succeeds.
  virtual Status Shutdown(const std::vector<std::string>& services) = 0;
  // install: overwrite files of installed packages (their originals kept);
  // uninstall: also remove files of the tool's that were changed since, and
  // go on past a damaged host record.
  virtual void SetForce(bool force) = 0;
  // install --offline: always, if-signed or never; "" for bundle.verify.
  virtual void SetBundleVerify(const std::string& mode) = 0;
  // install: put an older platform program in place of a newer one.
  virtual void SetAllowDowngrade(bool allow) = 0;
  // uninstall: also remove the engine's named volumes that hold data.
  virtual void SetRemoveVolumes(bool remove) = 0;
  // What the operation adds to its audit end line: {"bundle": ...} once an
  // offline install checked its bundle, else an empty object.
  [[nodiscard]] virtual nlohmann::ordered_json AuditNotes() const = 0;
  // The text the status report shows as the host identifier.
  virtual void SetHostIdentifier(std::function<std::string()> identifier) = 0;

  // The compose component's application operations, called as they are.
  [[nodiscard]] virtual Status RunApp(const std::vector<std::string>& services) = 0;
  [[nodiscard]] virtual Status StopApp(const std::vector<std::string>& services) = 0;
  [[nodiscard]] virtual Status ShowAppStatus(const std::vector<std::string>& services) = 0;
  [[nodiscard]] virtual Status ExecuteComposeCmd(const std::vector<std::string>& args) = 0;
};

// Creates every component in order, each working through the seams. "failed
// to create docker manager: ..."
[[nodiscard]] Result<std::unique_ptr<Manager>> NewManager(const config::Config& config,
                                                          std::shared_ptr<logger::Logger> logger, Seams seams);

// For a command handler: the manager, with the interrupt notice going to the
// log; ends the process with a fatal line when it cannot be had.
Manager& initManager(const config::Config* config, std::shared_ptr<logger::Logger> logger);

}  // namespace kv::service

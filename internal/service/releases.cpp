#include "internal/service/releases.hpp"

#include <filesystem>

#include "internal/core/backup_catalogue.hpp"
#include "internal/core/project.hpp"
#include "internal/pkg/utils/files.hpp"
#include "internal/pkg/utils/strings.hpp"

namespace kv::service {
namespace {

// The database services of the project whose container runs: only those
// hold a database a backup can be taken of now. One that runs and cannot be
// backed up (no login the tool can find) is the caller's refusal.
Result<std::vector<core::DatabaseService>> runningDatabases(const core::Project& project,
                                                            utils::ProcessRunner& runner) {
  std::vector<core::DatabaseService> running;
  for (const auto& d : project.Databases()) {
    std::vector<std::string> args = project.ComposeArgs();
    args.insert(args.end(), {"ps", "-q", d.service});
    auto ps = runner.Run({.program = "docker-compose",
                          .args = std::move(args),
                          .stdoutMode = utils::Output::Capture,
                          .stderrMode = utils::Output::Discard});
    if (ps && ps->Ok() && !utils::TrimSpace(ps->out).empty()) running.push_back(d);
  }
  return running;
}

// Room for another backup the size of the newest one, with a margin for a
// database that grew since: a deploy that cannot take its backup changes
// nothing, so it is refused before the build.
Status roomForBackup(const std::string& folder, const FreeSpace& freeSpace) {
  auto catalogue = core::ReadBackups(folder);
  if (!catalogue || catalogue->newestFirst.empty()) return {};
  const auto* all = &catalogue->newestFirst;
  const std::uint64_t needed = all->front().size + all->front().size / 4;
  const auto free = freeSpace(folder);
  if (free && *free < needed) {
    return failf("%s has %d bytes free, less than the %d a backup needs (the newest took %d)", folder, *free, needed,
                 all->front().size);
  }
  return {};
}

}  // namespace

Result<std::string> BackupBeforeChange(const std::string& change, const config::Config& config, logger::Logger& log,
                                       utils::ProcessRunner& runner, const std::function<core::BackupManager()>& backups,
                                       const FreeSpace& freeSpace) {
  auto project = core::Project::Load({.files = config.App.ComposeFiles, .databases = config.App.Databases});
  if (!project) {
    log.Warn("No application project (" + project.error().message() + "): the " + change +
             " goes ahead without a backup");
    return std::string();
  }
  KV_ASSIGN_OR_RETURN(const auto running, runningDatabases(*project, runner));
  if (running.empty()) {
    log.Warn(project->Databases().empty()
                 ? "The project has no database service: the " + change + " goes ahead without a backup"
                 : "No database service is running: the " + change + " goes ahead without a backup");
    return std::string();
  }
  for (const auto& d : running) {
    if (!d.login) {
      return failf("the database service %s cannot be backed up before the %s (%s), so nothing was changed", d.service,
                   change, d.problem);
    }
  }
  KV_TRY_WRAP(roomForBackup(config.Backup.Path, freeSpace),
              "no room for the backup before the " + change + ", so nothing was changed");
  auto taken = backups().CreateEach("before-" + change);
  if (!taken) return failWrap("the backup before the " + change + " failed, so nothing was changed", taken.error());
  // One backup a database service, named together: a rollback that restores
  // the database restores each.
  std::string ids;
  for (const auto& meta : *taken) ids += (ids.empty() ? "" : ",") + meta.id;
  return ids;
}

core::ReleaseManager NewReleaseManager(const config::Config& config, std::shared_ptr<logger::Logger> logger,
                                       utils::ProcessRunner& runner, std::function<core::BackupManager()> backups,
                                       FreeSpace freeSpace, std::string bundle, bool backupFirst) {
  const std::string workDir = std::filesystem::current_path().string();
  auto backup = [&config, &runner, logger, backups = std::move(backups), freeSpace = std::move(freeSpace),
                 backupFirst]() -> Result<std::string> {
    if (!backupFirst) {
      logger->Warn("Deploying without a backup first (--no-backup)");
      return std::string();
    }
    auto taken = BackupBeforeChange("deploy", config, *logger, runner, backups, freeSpace);
    if (!taken) return failf("%s; `app deploy --no-backup` goes ahead without one", taken.error().message());
    return taken;
  };
  // The name docker-compose gives the project, which its own file may set.
  auto project = core::Project::Load({.files = config.App.ComposeFiles, .databases = config.App.Databases});
  return core::ReleaseManager({.registry = config.RegistryAddress(),
                               .keep = static_cast<int>(config.App.KeepReleases),
                               .healthTimeout = std::chrono::seconds(config.App.HealthTimeout),
                               .healthSettle = std::chrono::seconds(config.App.HealthSettle),
                               .healthURL = config.App.HealthURL,
                               .project = project ? project->Name() : core::ComposeProjectName(workDir),
                               .workDir = workDir,
                               .composeFiles = config.App.ComposeFiles,
                               .databases = config.App.Databases,
                               .bundle = std::move(bundle)},
                              std::move(logger), runner, std::move(backup));
}

}  // namespace kv::service

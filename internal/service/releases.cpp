#include "internal/service/releases.hpp"

#include <filesystem>

#include "internal/core/backup_catalogue.hpp"
#include "internal/core/release_compose.hpp"
#include "internal/pkg/utils/files.hpp"
#include "internal/pkg/utils/strings.hpp"

namespace kv::service {
namespace {

// Whether the project has a mysql service with a container running: only
// then is there a database a backup can be taken of.
bool databaseRuns(utils::ProcessRunner& runner) {
  auto text = utils::ReadFile("docker-compose.yml");
  if (!text) return false;
  auto services = core::ComposeServices(*text);
  if (!services) return false;
  bool has = false;
  for (const auto& s : *services) has = has || s.name == "mysql";
  if (!has) return false;
  auto ps = runner.Run({.program = "docker-compose",
                        .args = {"ps", "-q", "mysql"},
                        .stdoutMode = utils::Output::Capture,
                        .stderrMode = utils::Output::Discard});
  return ps && ps->Ok() && !utils::TrimSpace(ps->out).empty();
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
  if (!databaseRuns(runner)) {
    log.Warn("No database is running: the " + change + " goes ahead without a backup");
    return std::string();
  }
  KV_TRY_WRAP(roomForBackup(config.Backup.Path, freeSpace),
              "no room for the backup before the " + change + ", so nothing was changed");
  auto taken = backups().Create("before-" + change);
  if (!taken) return failWrap("the backup before the " + change + " failed, so nothing was changed", taken.error());
  return taken->id;
}

core::ReleaseManager NewReleaseManager(const config::Config& config, std::shared_ptr<logger::Logger> logger,
                                       utils::ProcessRunner& runner, std::function<core::BackupManager()> backups,
                                       FreeSpace freeSpace, std::string bundle) {
  const std::string workDir = std::filesystem::current_path().string();
  auto backup = [&config, &runner, logger, backups = std::move(backups), freeSpace = std::move(freeSpace)] {
    return BackupBeforeChange("deploy", config, *logger, runner, backups, freeSpace);
  };
  return core::ReleaseManager({.registry = config.RegistryAddress(),
                               .keep = static_cast<int>(config.App.KeepReleases),
                               .healthTimeout = std::chrono::seconds(config.App.HealthTimeout),
                               .healthSettle = std::chrono::seconds(config.App.HealthSettle),
                               .healthURL = config.App.HealthURL,
                               .project = core::ComposeProjectName(workDir),
                               .workDir = workDir,
                               .bundle = std::move(bundle)},
                              std::move(logger), runner, std::move(backup));
}

}  // namespace kv::service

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
Status roomForBackup(const std::string& folder,
                     const std::function<std::optional<std::uint64_t>(const std::string&)>& freeSpace) {
  auto all = core::ListBackups(folder);
  if (!all || all->empty()) return {};
  const std::uint64_t needed = all->front().size + all->front().size / 4;
  const auto free = freeSpace(folder);
  if (free && *free < needed) {
    return failf("%s has %d bytes free, less than the %d a backup needs (the newest took %d)", folder, *free, needed,
                 all->front().size);
  }
  return {};
}

}  // namespace

core::ReleaseManager NewReleaseManager(const config::Config& config, std::shared_ptr<logger::Logger> logger,
                                       utils::ProcessRunner& runner, std::function<core::BackupManager()> backups,
                                       std::function<std::optional<std::uint64_t>(const std::string&)> freeSpace) {
  const std::string workDir = std::filesystem::current_path().string();
  auto backup = [&runner, logger, folder = config.Backup.Path, backups = std::move(backups),
                 freeSpace = std::move(freeSpace)]() -> Result<std::string> {
    if (!databaseRuns(runner)) {
      logger->Warn("No database is running: the deploy goes ahead without a backup");
      return std::string();
    }
    KV_TRY_WRAP(roomForBackup(folder, freeSpace), "no room for the backup before the deploy, so nothing was changed");
    auto taken = backups().Create("before-deploy");
    if (!taken) return failWrap("the backup before the deploy failed, so nothing was changed", taken.error());
    return taken->id;
  };
  return core::ReleaseManager({.registry = config.RegistryAddress(),
                               .keep = static_cast<int>(config.App.KeepReleases),
                               .healthTimeout = std::chrono::seconds(config.App.HealthTimeout),
                               .healthURL = config.App.HealthURL,
                               .project = core::ComposeProjectName(workDir),
                               .workDir = workDir},
                              std::move(logger), runner, std::move(backup));
}

}  // namespace kv::service

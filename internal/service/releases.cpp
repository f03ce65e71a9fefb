#include "internal/service/releases.hpp"

#include <filesystem>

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
  auto ps = runner.Run({.program = "docker-compose", .args = {"ps", "-q", "mysql"},
                        .stdoutMode = utils::Output::Capture, .stderrMode = utils::Output::Discard});
  return ps && ps->Ok() && !utils::TrimSpace(ps->out).empty();
}

}  // namespace

core::ReleaseManager NewReleaseManager(const config::Config& config, std::shared_ptr<logger::Logger> logger,
                                       utils::ProcessRunner& runner, std::function<core::BackupManager()> backups) {
  const std::string workDir = std::filesystem::current_path().string();
  auto backup = [&runner, logger, backups = std::move(backups)]() -> Result<std::string> {
    if (!databaseRuns(runner)) {
      logger->Warn("No database is running: the deploy goes ahead without a backup");
      return std::string();
    }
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

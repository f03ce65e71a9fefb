/*
 * Uninstalls git with the first package manager found on PATH, discarding the command's output,
 * and returns whether it succeeded.
 */
#include "internal/core/git.hpp"

namespace kv::core {

GitManager::GitManager(const config::Config& config, std::shared_ptr<logger::Logger> logger,
                       utils::ProcessRunner& runner)
    : config_(config), logger_(std::move(logger)), runner_(runner) {}

Status GitManager::UninstallGit() {
  logger_->Info("Uninstalling Git...");
  for (const char* manager : {"yum", "apt", "dnf"}) {
    if (utils::LookPath(manager).empty()) continue;
    utils::Command remove{.program = manager,
                          .args = {"remove", "-y", "git"},
                          .stdoutMode = utils::Output::Discard,
                          .stderrMode = utils::Output::Discard};
    // A failure ends the search: the managers after this one are not tried, so the caller sees the
    // error of the one found.
    if (auto s = utils::RunChecked(runner_, remove); !s) {
      return failf("failed to uninstall Git using %s: %s", manager, s.error().message());
    }
    return {};
  }
  return fail("no supported package manager found for uninstalling Git");
}

}  // namespace kv::core

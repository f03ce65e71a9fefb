// The application stopped and started again around a change below it (a new
// engine): it comes back on the release that ran, through the same gate.
#include <fmt/format.h>

#include "internal/core/release.hpp"
#include "internal/pkg/utils/files.hpp"
#include "internal/pkg/utils/strings.hpp"

namespace kv::core {

Result<bool> ReleaseManager::Running() {
  KV_ASSIGN_OR_RETURN(const std::string ids,
                      run("list the application's containers", "docker",
                          {"ps", "-q", "--filter", "label=com.docker.compose.project=" + settings_.project}));
  return !utils::TrimSpace(ids).empty();
}

// The compose command for what runs now: the current release's pinned file,
// or the project's own file when no release was ever deployed.
Result<std::vector<std::string>> ReleaseManager::runningArgs(std::optional<Release>* current) {
  KV_ASSIGN_OR_RETURN(const auto all, settled());
  *current = CurrentRelease(all);
  if (*current) return composeArgs((*current)->number);
  KV_ASSIGN_OR_RETURN(const Project p, project());
  std::vector<std::string> args = {"docker-compose"};
  for (const auto& a : p.ComposeArgs()) args.push_back(a);
  return args;
}

Status ReleaseManager::Pause() {
  std::optional<Release> current;
  KV_ASSIGN_OR_RETURN(auto args, runningArgs(&current));
  args.push_back("stop");
  logger_->Info("Stopping the application", {{"release", current ? std::to_string(current->number) : ""}});
  KV_TRY(run("stop the application", args.front(), {args.begin() + 1, args.end()}));
  return {};
}

Status ReleaseManager::Resume() {
  std::optional<Release> current;
  KV_ASSIGN_OR_RETURN(auto args, runningArgs(&current));
  GateResult gate;
  if (current) {
    gate = bringUp(*current);
  } else {
    KV_ASSIGN_OR_RETURN(const Project p, project());
    args.insert(args.end(), {"up", "-d"});
    if (auto started = run("start the application", args.front(), {args.begin() + 1, args.end()}); !started) {
      gate.reason = started.error().message();
    } else {
      gate = RunHealthGate(runner_, {.project = settings_.project,
                                     .services = p.ServiceNames(),
                                     .timeout = settings_.healthTimeout,
                                     .settle = settings_.healthSettle,
                                     .healthURL = settings_.healthURL,
                                     .poll = settings_.poll});
    }
  }
  if (!gate.passed) {
    return failf("the application did not pass its health gate: %s", gate.reason);
  }
  logger_->Info("The application runs again", {{"release", current ? std::to_string(current->number) : ""}});
  return {};
}

}  // namespace kv::core

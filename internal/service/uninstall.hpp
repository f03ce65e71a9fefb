// The uninstall flow: seven steps that each run whatever the one before did,
// taking off the host only what the host record says the tool made (or,
// without a record, what the tool knows by name where its own units show it
// installed the platform), and the record brought up to date at the end.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/core/compose.hpp"
#include "internal/core/docker.hpp"
#include "internal/core/env.hpp"
#include "internal/core/git.hpp"
#include "internal/core/jq.hpp"
#include "internal/core/registry.hpp"
#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/logger/logger.hpp"
#include "internal/pkg/output/output.hpp"

namespace kv::service {

// The components the flow takes down, and the crontab line's removal.
struct UninstallParts {
  const config::Config& config;
  logger::Logger& log;
  core::ComposeManager& compose;
  core::RegistryManager& registry;
  core::JQManager& jq;
  core::DockerManager& docker;
  core::GitManager& git;
  core::EnvManager& env;
  std::function<Status()> removeCronLine;
  output::Output* out = nullptr;  // where the steps are shown; nullptr: the process's output
};

// A damaged record stops it before any step unless forced. Fails with
// "N of 7 steps failed" when any step failed.
[[nodiscard]] Status RunUninstall(UninstallParts& parts, bool force);

// What RunUninstall would take off this host, one line each; empty when
// nothing of the tool's is there.
std::vector<std::string> PlannedUninstall(UninstallParts& parts, bool force);

}  // namespace kv::service

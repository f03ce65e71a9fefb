// The uninstall flow: seven steps that each run whatever the one before did,
// taking off the host only what the host record says the tool made (or,
// without a record, what the tool knows by name where its own units show it
// installed the platform), and the record brought up to date at the end.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/core/program.hpp"
#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/logger/logger.hpp"
#include "internal/pkg/output/output.hpp"
#include "internal/service/cleanup.hpp"
#include "internal/service/seams.hpp"

namespace kv::service {

// The components' parts of the flow, one call each, so that the flow runs
// the same over a scripted host.
struct UninstallParts {
  const config::Config& config;
  logger::Logger& log;
  const Seams& seams;
  std::function<Status()> stopApp;
  std::function<Status(const core::RemovalPolicy&)> removeRegistry;
  std::function<Status(const core::RemovalPolicy&)> removeCompose;
  std::function<Status(const core::RemovalPolicy&)> removeJQ;
  std::function<Status(const core::RemovalPolicy&)> removeDocker;
  std::function<Status()> removeGit;
  // The profile's block; on a host without a record (withoutRecord), also
  // the copy the install kept, when it holds the profile as it now is again.
  std::function<Status(bool withoutRecord)> removeProfileBlock;
  std::function<Status()> removeCronLine;
  // The backup timer the tool scheduled: stopped and its units removed.
  std::function<Status()> stopBackupSchedule;
  // The engine's or the registry's unit is exactly what the tool writes: a
  // host an earlier korvanta installed before it kept a record.
  std::function<bool()> unitsAreOurs;
  // The engine's named volumes holding data stay unless this says they go.
  VolumePolicy volumes;
};

// A damaged record stops it before any step unless forced. Fails with
// "N of 7 steps failed" when any step failed.
[[nodiscard]] Status RunUninstall(UninstallParts& parts, bool force);

// What RunUninstall would take off this host, one line each (the volumes
// too when they are to go); empty when nothing of the tool's is there.
std::vector<std::string> PlannedUninstall(UninstallParts& parts, bool force);

}  // namespace kv::service

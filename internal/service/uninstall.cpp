#include "internal/service/uninstall.hpp"

#include "internal/service/bundle_check.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "internal/core/backup_schedule.hpp"
#include "internal/pkg/display/progress.hpp"
#include "internal/pkg/record/record.hpp"
#include "internal/service/cleanup.hpp"
#include "internal/service/footprint.hpp"
#include "internal/service/kept_volumes.hpp"
#include "internal/service/ownership.hpp"

namespace kv::service {
namespace {

namespace fs = std::filesystem;

Ownership ownershipOf(UninstallParts& p, const Result<std::optional<record::HostRecord>>& loaded, bool force) {
  if (loaded && *loaded) return Ownership(**loaded, force);
  return Ownership(p.config, p.unitsAreOurs());
}

// Whether the cleanup reaches into the engine's data root at all.
bool takesEngineData(const Ownership& owned, const config::Config& c) {
  const record::HostRecord* r = owned.record();
  if (r == nullptr) return owned.legacyInstall();
  return std::any_of(r->folders.begin(), r->folders.end(), [&](const record::FolderEntry& d) {
    return d.role == kEngineData && d.path == c.Docker.DataRoot;
  });
}

bool ownsBackupTimer(Ownership& owned) {
  const record::HostRecord* r = owned.record();
  const std::string timer = std::string(core::kBackupUnitDir) + "/" + core::kBackupUnit + ".timer";
  return r != nullptr && std::any_of(r->files.begin(), r->files.end(),
                                     [&](const record::FileEntry& f) { return f.path == timer; });
}

// What the components leave: the record's files and folders, the profile
// block and the crontab line.
Status cleanup(UninstallParts& p, Ownership& owned, display::Progress& progress) {
  const auto note = [&](const std::string& text) {
    p.log.Warn(text);
    progress.AddNote(text);
  };
  std::vector<std::string> failures;
  // The timer first: it must not start a backup of what is being removed.
  if (p.stopBackupSchedule && ownsBackupTimer(owned)) {
    if (auto s = p.stopBackupSchedule(); !s) failures.push_back(s.error().message());
  }
  // The record's own folder is settled after the steps, with the record.
  const std::string recordFolder = fs::path(p.seams.recordPath).parent_path().string();
  if (auto s = CleanUpOwned(owned, p.config, note, recordFolder, p.volumes); !s) failures.push_back(s.error().message());
  const record::HostRecord* r = owned.record();
  if (r ? r->profileBlock : owned.legacyInstall()) {
    if (auto s = p.removeProfileBlock(r == nullptr); !s) owned.note("kept /etc/profile: " + s.error().message());
  }
  if (r ? !r->cronLine.empty() : owned.legacyInstall()) {
    if (auto s = p.removeCronLine(); !s) failures.push_back(s.error().message());
  }
  if (failures.empty()) return {};
  return fail(fmt::format("{}", fmt::join(failures, "; ")));
}

// With nothing of the tool's on the host, no step runs a command: stopping
// "docker" or removing containers there would act on another engine.
Status runSteps(UninstallParts& p, Ownership& owned, display::Progress& progress, bool nothingOurs) {
  struct UninstallStep {
    const char* name;
    const char* warning;
    std::function<Status()> call;
  };
  const auto may = [&owned](const std::string& path) { return owned.MayRemove(path); };
  const UninstallStep steps[] = {
      {"Stopping Application", "Failed to stop application: %s", [&] { return p.stopApp(); }},
      {"Uninstalling Registry", "Failed to uninstall Registry: %s",
       [&]() -> Status {
         // Stopping a registry unit the tool did not write stops the host's own.
         if (!owned.Made(p.config.Registry.BinPath + "/registry") && !owned.Made(p.config.Registry.ServicePath)) {
           p.log.Info("Leaving the registry: korvanta did not install it");
           return {};
         }
         return p.removeRegistry(may);
       }},
      {"Uninstalling Docker Compose", "Failed to uninstall Docker Compose: %s", [&] { return p.removeCompose(may); }},
      {"Uninstalling jq", "Failed to uninstall jq: %s", [&] { return p.removeJQ(may); }},
      {"Uninstalling Docker", "Failed to uninstall Docker: %s",
       [&]() -> Status {
         // Another engine's containers and service are not the tool's to stop.
         if (!owned.Made(p.config.Docker.BinRoot + "/dockerd") && !owned.Made(p.config.DockerUnitPath())) {
           p.log.Info("Leaving Docker: korvanta did not install it");
           return {};
         }
         return p.removeDocker(may);
       }},
      {"Uninstalling Git", "Failed to uninstall Git: %s",
       [&]() -> Status {
         // Only a git the tool itself installed: the host may rely on its own.
         if (!owned.ownsPackage("git")) {
           p.log.Info("Leaving git: korvanta did not install it");
           return {};
         }
         return p.removeGit();
       }},
      {"Cleaning Up", "Failed to clean up: %s", [&] { return cleanup(p, owned, progress); }},
  };
  for (const auto& step : steps) progress.AddStep(step.name);
  int failed = 0;
  for (int i = 0; i < static_cast<int>(std::size(steps)); ++i) {
    progress.StartStep(i);
    Status s = nothingOurs ? Status{} : steps[i].call();
    if (!s) {
      ++failed;
      p.log.Warn(fmt::sprintf(steps[i].warning, s.error().message()));
    }
    // Told before the step completes, so the closing screen carries them.
    if (i + 1 == static_cast<int>(std::size(steps)))
      for (const auto& n : owned.notes()) progress.AddNote(n);
    progress.CompleteStep(i, s);
  }
  // Every step ran; a partial uninstall still must not read as success.
  if (failed > 0) return failf("%d of %d steps failed", failed, static_cast<int>(std::size(steps)));
  return {};
}

// What stays of the record: the files kept (for a later forced uninstall),
// or nothing, its folder going too when empty.
void settleRecord(UninstallParts& p, const Ownership& owned, bool damaged) {
  const auto left = owned.hasRecord() ? RemainingRecord(*owned.record()) : std::nullopt;
  if (!owned.hasRecord() && !damaged) return;
  Status saved = left ? record::Save(p.seams.recordPath, *left) : Status{};
  // Past a damaged record too: what it could have told is gone now, and a
  // later install starts a new one.
  if (!left && ::unlink(p.seams.recordPath.c_str()) != 0 && errno != ENOENT) saved = std::unexpected(errnoError("remove record"));
  if (!left) {
    // The bundle files an install found verified are remembered beside the
    // record, and go with it.
    const fs::path state = fs::path(p.seams.recordPath).parent_path();
    ::unlink((state / fs::path(kVerifiedBundlePath).filename()).c_str());
    ::rmdir(state.c_str());  // only when empty
  }
  if (!saved) p.log.Warn("Failed to update the host record: " + saved.error().message());
}

}  // namespace

Status RunUninstall(UninstallParts& p, bool force) {
  auto loaded = LoadOwnedRecord(p.seams.recordPath);
  // A record that cannot be read says nothing of what is the tool's: nothing
  // is removed on a guess.
  if (!loaded && !force)
    return failf("%s; nothing was removed (uninstall --force removes only what korvanta knows by name)",
                 loaded.error().message());
  Ownership owned = ownershipOf(p, loaded, force);
  auto progress = std::make_unique<display::Progress>(true, *p.seams.output, p.seams.clock);
  progress->SetStepLog([&p](const std::string& line) { p.log.Info(line); });
  // Told before the last step completes, so the closing screen carries it.
  const bool nothingOurs = UninstallTargets(owned, p.config).empty();
  if (nothingOurs) progress->AddNote("Nothing to remove: no engine, registry, docker-compose or jq of ours was found.");
  Status result = runSteps(p, owned, *progress, nothingOurs);
  settleRecord(p, owned, !loaded);
  return result;
}

std::vector<std::string> PlannedUninstall(UninstallParts& p, bool force) {
  const Ownership owned = ownershipOf(p, LoadOwnedRecord(p.seams.recordPath), force);
  std::vector<std::string> targets = UninstallTargets(owned, p.config);
  if (!p.volumes.remove || !takesEngineData(owned, p.config)) return targets;
  for (const auto& v : DecideVolumes(ReadEngineVolumes(p.config.Docker.DataRoot), true).removed)
    targets.push_back(VolumeTarget(v));
  return targets;
}

}  // namespace kv::service

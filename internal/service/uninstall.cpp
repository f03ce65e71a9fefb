#include "internal/service/uninstall.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "internal/pkg/display/progress.hpp"
#include "internal/pkg/record/record.hpp"
#include "internal/pkg/utils/system.hpp"
#include "internal/service/cleanup.hpp"
#include "internal/service/footprint.hpp"
#include "internal/service/ownership.hpp"

namespace kv::service {
namespace {

namespace fs = std::filesystem;

// A host the tool installed before it kept a record: its units are there
// as the tool writes them.
bool legacyInstall(UninstallParts& p) {
  auto read = [](const std::string& path) { return utils::ReadFile(path).value_or(""); };
  return read(p.config.DockerUnitPath()) == core::dockerSystemdUnit(p.config) ||
         read(p.config.Registry.ServicePath) == p.registry.systemdUnit();
}

Ownership ownershipOf(UninstallParts& p, const Result<std::optional<record::HostRecord>>& loaded, bool force) {
  if (loaded && *loaded) return Ownership(**loaded, force);
  return Ownership(p.config, legacyInstall(p));
}

// What the components leave: the record's files and folders, the profile
// block and the crontab line.
Status cleanup(UninstallParts& p, Ownership& owned, display::Progress& progress) {
  const auto note = [&](const std::string& text) {
    p.log.Warn(text);
    progress.AddNote(text);
  };
  std::vector<std::string> failures;
  if (auto s = CleanUpOwned(owned, p.config, note); !s) failures.push_back(s.error().message());
  const record::HostRecord* r = owned.record();
  if (r ? r->profileBlock : owned.legacyInstall()) {
    if (auto s = p.env.RemoveEnvVariables(); !s) owned.note("kept /etc/profile: " + s.error().message());
    // Without a record, the copy the install kept goes only when it holds
    // the profile as it now is again: anything else in it is the operator's.
    auto kept = utils::ReadFile("/etc/profile.bak");
    auto now = utils::ReadFile("/etc/profile");
    if (!r && kept && now && *kept == *now) ::unlink("/etc/profile.bak");
  }
  if (r ? !r->cronLine.empty() : owned.legacyInstall()) {
    if (auto s = p.removeCronLine(); !s) failures.push_back(s.error().message());
  }
  if (failures.empty()) return {};
  return fail(fmt::format("{}", fmt::join(failures, "; ")));
}

Status runSteps(UninstallParts& p, Ownership& owned, display::Progress& progress) {
  struct UninstallStep {
    const char* name;
    const char* warning;
    std::function<Status()> call;
  };
  const auto may = [&owned](const std::string& path) { return owned.MayRemove(path); };
  const UninstallStep steps[] = {
      {"Stopping Application", "Failed to stop application: %s", [&] { return p.compose.StopApp({}); }},
      {"Uninstalling Registry", "Failed to uninstall Registry: %s", [&] { return p.registry.UninstallRegistry(may); }},
      {"Uninstalling Docker Compose", "Failed to uninstall Docker Compose: %s",
       [&] { return p.compose.UninstallCompose(may); }},
      {"Uninstalling jq", "Failed to uninstall jq: %s", [&] { return p.jq.UninstallJQ(may); }},
      {"Uninstalling Docker", "Failed to uninstall Docker: %s", [&] { return p.docker.UninstallDocker(may); }},
      {"Uninstalling Git", "Failed to uninstall Git: %s",
       [&]() -> Status {
         // Only a git the tool itself installed: the host may rely on its own.
         if (!owned.ownsPackage("git")) {
           p.log.Info("Leaving git: korvanta did not install it");
           return {};
         }
         return p.git.UninstallGit();
       }},
      {"Cleaning Up", "Failed to clean up: %s", [&] { return cleanup(p, owned, progress); }},
  };
  for (const auto& step : steps) progress.AddStep(step.name);
  int failed = 0;
  for (int i = 0; i < static_cast<int>(std::size(steps)); ++i) {
    progress.StartStep(i);
    Status s = steps[i].call();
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
  Status saved = left ? record::Save(kHostRecordPath, *left) : Status{};
  // Past a damaged record too: what it could have told is gone now, and a
  // later install starts a new one.
  if (!left && ::unlink(kHostRecordPath) != 0 && errno != ENOENT) saved = std::unexpected(errnoError("remove record"));
  if (!left) ::rmdir(fs::path(kHostRecordPath).parent_path().c_str());  // only when empty
  if (!saved) p.log.Warn("Failed to update the host record: " + saved.error().message());
}

}  // namespace

Status RunUninstall(UninstallParts& p, bool force) {
  auto loaded = record::Load(kHostRecordPath);
  // A record that cannot be read says nothing of what is the tool's: nothing
  // is removed on a guess.
  if (!loaded && !force)
    return failf("%s; nothing was removed (uninstall --force removes only what korvanta knows by name)",
                 loaded.error().message());
  Ownership owned = ownershipOf(p, loaded, force);
  auto progress = display::NewProgress(true, p.out ? *p.out : output::Process());
  progress->SetStepLog([&p](const std::string& line) { p.log.Info(line); });
  // Told before the last step completes, so the closing screen carries it.
  if (UninstallTargets(owned, p.config).empty())
    progress->AddNote("Nothing to remove: no engine, registry, docker-compose or jq of ours was found.");
  Status result = runSteps(p, owned, *progress);
  settleRecord(p, owned, !loaded);
  return result;
}

std::vector<std::string> PlannedUninstall(UninstallParts& p, bool force) {
  return UninstallTargets(ownershipOf(p, record::Load(kHostRecordPath), force), p.config);
}

}  // namespace kv::service

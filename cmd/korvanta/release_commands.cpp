/*
 * Runs the release commands and prints what came of them. ReleaseLeaves maps each command path to
 * the lead-in of its error and its handler; the handlers share one signature, leave the work to
 * the manager and print a result only after that work has succeeded, as JSON or as text. Errors go
 * back through Status, and a failed deploy first shows what the failed release's services
 * reported.
 */
#include "cmd/korvanta/release_commands.hpp"

#include <algorithm>
#include <fmt/core.h>

#include "cmd/korvanta/backup_commands.hpp"
#include "cmd/korvanta/terminal.hpp"

namespace kv::cli {
namespace {

using M = service::Manager;
using Words = const std::vector<std::string>&;
using F = const Flags&;
using T = std::string&;

std::string imagesText(const core::Release& r) {
  std::string text;
  for (const auto& image : r.images) text += fmt::format("  {:<12} {}\n", image.service, image.Reference());
  return text;
}

std::string indented(std::string text, const std::string& by) {
  // The search resumes behind the indent just inserted, so each line break is handled once; a text
  // that ends in a line break gets an indent after it too.
  for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += by.size() + 1)
    text.insert(at + 1, by);
  return by + text;
}

// What the services of a release that just failed showed, before the one
// line that says what failed.
void showProblems(M& m) {
  auto all = m.ListReleases();
  // The newest release comes first. When the list cannot be read, or its front entry did not fail,
  // nothing is printed and the deploy's own error stands alone.
  if (!all || all->empty() || all->front().state != "failed") return;
  std::string text;
  for (const auto& p : all->front().problems) {
    text += fmt::format("service {} ({}):\n", p.service, p.state);
    if (!p.health.empty()) text += "  health check:\n" + indented(p.health, "    ") + "\n";
    if (!p.logs.empty()) text += "  last log lines:\n" + indented(p.logs, "    ") + "\n";
  }
  PrintErr(text);
}

Status deploy(M& m, Words, F f, T) {
  auto deployed = m.DeployApp(f.noBackup);
  if (!deployed) {
    showProblems(m);
    return std::unexpected(deployed.error());
  }
  const auto& release = *deployed;
  if (f.json) {
    PrintJSON(core::ReleaseToJSON(release));
  } else {
    PrintOut(fmt::format("Release {} deployed and healthy{}\n{}", release.number,
                         release.backup.empty() ? "" : " (backup " + release.backup + " taken before it)",
                         imagesText(release)));
  }
  return {};
}

Status rollback(M& m, Words, F f, T) {
  std::optional<int> to;
  if (f.toRelease > 0) to = f.toRelease;
  std::string backup;
  if (f.restoreDb) {
    // Target, backup and consent are settled before RollbackApp, so an error in any of them ends
    // the command with the current release still in place.
    KV_ASSIGN_OR_RETURN(const int target, m.RollbackTarget(to));
    KV_ASSIGN_OR_RETURN(backup, m.ReleaseBackup(target));
    KV_TRY(ConfirmRestore(backup, f.yes));
  }
  KV_ASSIGN_OR_RETURN(const auto release, m.RollbackApp(to));
  // A deploy of a project with several database services took one backup
  // of each.
  for (std::size_t at = 0; !backup.empty() && at <= backup.size();) {
    // For "a,b" the first pass takes "a" and moves to 2, the second finds no comma, takes "b" up
    // to the end and moves to 4, past the size of 3, which ends the loop.
    const auto comma = std::min(backup.find(',', at), backup.size());
    KV_TRY(m.RestoreBackup(backup.substr(at, comma - at), ""));
    at = comma + 1;
  }
  if (f.json) {
    auto doc = core::ReleaseToJSON(release);
    doc["restored_backup"] = backup.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(backup);
    PrintJSON(doc);
  } else {
    PrintOut(fmt::format("Release {} is current and healthy{}\n", release.number,
                         backup.empty() ? "" : "; its database is back from backup " + backup));
  }
  return {};
}

Status releases(M& m, Words, F f, T) {
  KV_ASSIGN_OR_RETURN(const auto all, m.ListReleases());
  if (f.json) {
    nlohmann::ordered_json doc;
    // Set as an array up front so that a project without releases prints an empty list, not null.
    doc["releases"] = nlohmann::ordered_json::array();
    for (const auto& r : all) doc["releases"].push_back(core::ReleaseToJSON(r));
    PrintJSON(doc);
    return {};
  }
  if (all.empty()) {
    PrintOut("No releases yet: make one with `app deploy`.\n");
    return {};
  }
  std::string text = fmt::format("{:>7}  {:<20}  {:<9}  {:<22}  {}\n", "RELEASE", "CREATED", "STATE", "BACKUP", "NOTE");
  for (const auto& r : all) {
    text += fmt::format("{:>7}  {:<20}  {:<9}  {:<22}  {}\n", r.number, r.created, r.state,
                        r.backup.empty() ? "-" : r.backup, r.reason);
  }
  PrintOut(text);
  return {};
}

}  // namespace

std::map<std::vector<std::string>, Leaf> ReleaseLeaves() {
  return {
      {{"app", "deploy"}, {"Failed to deploy: ", deploy}},
      {{"app", "rollback"}, {"Failed to roll back: ", rollback}},
      {{"app", "releases"}, {"Failed to list releases: ", releases, false, false}},
  };
}

}  // namespace kv::cli

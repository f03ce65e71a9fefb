/*
 * Runs the backup subcommands through the service manager and prints what they did. BackupLeaves
 * ties each command path to an error prefix and a handler, and the handlers share one signature so
 * that they fit the same table. Each one checks its words where it takes any, calls the manager
 * and hands an error back at once, so the success text is reached only when the call worked.
 * Restore also has to pass ConfirmRestore before the manager is called.
 */
#include "cmd/korvanta/backup_commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <iostream>

#include <fmt/core.h>

#include "cmd/korvanta/terminal.hpp"
#include "internal/pkg/downloader/downloader.hpp"
#include "internal/pkg/output/output.hpp"

namespace kv::cli {
namespace {

using M = service::Manager;
using Words = const std::vector<std::string>&;
using F = const Flags&;
using T = std::string&;

// A backup that was never checked is kept apart from one whose check failed: "never" against
// "FAILED" and the time of the check.
std::string verifiedText(const core::BackupMeta& m) {
  if (!m.verified) return "never";
  return fmt::format("{} {}", m.verified->ok ? "ok" : "FAILED", m.verified->at);
}

// One backup prints its metadata as before; several, a list of them.
Status create(M& m, Words, F f, T) {
  KV_ASSIGN_OR_RETURN(const auto made, m.CreateBackups(f.scheduled ? "scheduled" : "manual", f.service));
  if (f.json) {
    // The shape depends on the count: exactly one backup prints a bare object, any other number,
    // zero included, an object with a "backups" array. A reader of this JSON must expect both.
    if (made.size() == 1) {
      PrintJSON(core::BackupToJSON(made.front()));
      return {};
    }
    nlohmann::ordered_json doc;
    doc["backups"] = nlohmann::ordered_json::array();
    for (const auto& meta : made) doc["backups"].push_back(core::BackupToJSON(meta));
    PrintJSON(doc);
    return {};
  }
  for (const auto& meta : made) {
    PrintOut(fmt::format("Backup {} of {} created: {} ({}), {} tables, in {:.1f} s\n", meta.id, meta.service,
                         meta.file, downloader::formatBytes(static_cast<std::int64_t>(meta.size)), meta.tables.size(),
                         meta.durationMs / 1000.0));
  }
  return {};
}

// A damaged metadata file is named, and hides none of the others.
Status list(M& m, Words, F f, T) {
  KV_ASSIGN_OR_RETURN(const auto catalogue, m.ListBackups());
  const auto& all = catalogue.newestFirst;
  if (f.json) {
    // Both arrays are created before they are filled, so an empty one prints as [] and the keys
    // are present either way. Damaged files go into the document here instead of being printed as
    // separate messages.
    nlohmann::ordered_json doc;
    doc["backups"] = nlohmann::ordered_json::array();
    for (const auto& meta : all) doc["backups"].push_back(core::BackupToJSON(meta));
    doc["damaged"] = nlohmann::ordered_json::array();
    for (const auto& d : catalogue.damaged) doc["damaged"].push_back({{"file", d.path}, {"problem", d.why}});
    PrintJSON(doc);
    return {};
  }
  for (const auto& d : catalogue.damaged) PrintErr("Damaged backup metadata " + d.path + ": " + d.why + "\n");
  // Tested after the damaged files are told, so a catalogue holding nothing but damaged entries
  // still names them before saying there are no backups.
  if (all.empty()) {
    PrintOut("No backups yet: take one with `backup create`.\n");
    return {};
  }
  // Starts at 7, the length of the heading, and grows to the longest service name: with
  // "application" the column is 11 wide. The nested {} in the formats takes this width. The header
  // and the rows must keep the same widths or the columns drift apart.
  std::size_t width = std::string("SERVICE").size();
  for (const auto& meta : all) width = std::max(width, meta.service.size());
  std::string text = fmt::format("{:<20}  {:<{}}  {:<20}  {:>10}  {:<14}  {}\n", "ID", "SERVICE", width, "CREATED",
                                 "SIZE", "TRIGGER", "VERIFIED");
  for (const auto& meta : all) {
    text += fmt::format("{:<20}  {:<{}}  {:<20}  {:>10}  {:<14}  {}\n", meta.id, meta.service, width, meta.created,
                        downloader::formatBytes(static_cast<std::int64_t>(meta.size)), meta.trigger,
                        verifiedText(meta));
  }
  PrintOut(text);
  return {};
}

// Exactly one backup: an id or "latest".
Result<std::string> backupName(Words words) {
  // Only the number of words is checked; whether the id exists, and what "latest" means, is left
  // to the manager.
  if (words.size() != 1) return failf("name one backup (an id from `backup list`, or latest), not %d", words.size());
  return words[0];
}

Status verify(M& m, Words w, F f, T) {
  KV_ASSIGN_OR_RETURN(const std::string name, backupName(w));
  KV_ASSIGN_OR_RETURN(const auto meta, m.VerifyBackup(name, f.service));
  // Reached only after a successful verification, since a failed one has already returned its
  // error above.
  PrintOut(fmt::format("Backup {} of {} restores: {} tables hold the rows it counted\n", meta.id, meta.service,
                       meta.tables.size()));
  return {};
}

Status restore(M& m, Words w, F f, T) {
  KV_ASSIGN_OR_RETURN(const std::string name, backupName(w));
  // Placed between the name check and the restore: a wrong number of words is refused before any
  // question is asked, and a refusal returns before RestoreBackup is called.
  KV_TRY(ConfirmRestore(name, f.yes));
  KV_ASSIGN_OR_RETURN(const auto restored, m.RestoreBackup(name, f.service));
  // An empty `safety` means no safety backup was made; otherwise it holds the id the user needs to
  // get the replaced data back.
  PrintOut(fmt::format("Backup {} restored{}\n", restored.id,
                       restored.safety.empty()
                           ? " (no safety backup: its databases were absent or held no rows)"
                           : " (what it replaced is in the safety backup " + restored.safety + ")"));
  return {};
}

Status schedule(M& m, Words w, F f, T) {
  // The size is tested first because w[0] does not exist when no word was given.
  if (w.size() != 1 || (w[0] != "daily" && w[0] != "hourly" && w[0] != "off")) {
    return fail("name one schedule: daily, hourly or off");
  }
  KV_TRY(m.ScheduleBackups(w[0], f.configPath));
  PrintOut(w[0] == "off" ? "Scheduled backups are off\n" : "Backups run " + w[0] + "\n");
  return {};
}

}  // namespace

// Replacing the databases is asked for on a terminal; with none to ask on
// (a script, cron), only --yes says it.
Status ConfirmRestore(const std::string& name, bool yes) {
  if (yes) return {};
  // Both ends must be terminals: the question goes to the output and the answer comes from the
  // input. With either one redirected the restore is refused and the message points to --yes.
  if (!::isatty(STDIN_FILENO) || !output::Process().IsTerminal(output::Stream::Out)) {
    return failf(
        "restoring backup %s replaces the application's databases: there is no terminal to ask on, so "
        "confirm with --yes",
        name);
  }
  PrintOut("This replaces the application's databases with backup " + name +
           " (a safety backup is taken first).\nProceed? [y/N] ");
  std::string answer;
  // At end of input the answer stays empty, which counts as a no.
  std::getline(std::cin, answer);
  // The match is exact, so "Y" and "yes" agree but "YES" or "y " with a trailing space cancels.
  if (answer == "y" || answer == "Y" || answer == "yes") return {};
  return fail("cancelled: nothing was changed");
}

std::map<std::vector<std::string>, Leaf> BackupLeaves() {
  // Only the list entry sets the last two Leaf fields; the others keep the defaults of that type.
  return {
      {{"backup", "create"}, {"Failed to create backup: ", create}},
      {{"backup", "list"}, {"Failed to list backups: ", list, false, false}},
      {{"backup", "verify"}, {"Failed to verify backup: ", verify}},
      {{"backup", "restore"}, {"Failed to restore backup: ", restore}},
      {{"backup", "schedule"}, {"Failed to schedule backups: ", schedule}},
  };
}

}  // namespace kv::cli

#include "cmd/korvanta/backup_commands.hpp"

#include <fmt/core.h>

#include "cmd/korvanta/terminal.hpp"
#include "internal/pkg/downloader/downloader.hpp"

namespace kv::cli {
namespace {

using M = service::Manager;
using Words = const std::vector<std::string>&;
using F = const Flags&;
using T = std::string&;

std::string verifiedText(const core::BackupMeta& m) {
  if (!m.verified) return "never";
  return fmt::format("{} {}", m.verified->ok ? "ok" : "FAILED", m.verified->at);
}

Status create(M& m, Words, F f, T) {
  KV_ASSIGN_OR_RETURN(const auto meta, m.CreateBackup(f.scheduled ? "scheduled" : "manual"));
  if (f.json) {
    PrintJSON(core::BackupToJSON(meta));
  } else {
    PrintOut(fmt::format("Backup {} created: {} ({}), {} tables, in {:.1f} s\n", meta.id, meta.file,
                         downloader::formatBytes(static_cast<std::int64_t>(meta.size)), meta.tables.size(),
                         meta.durationMs / 1000.0));
  }
  return {};
}

Status list(M& m, Words, F f, T) {
  KV_ASSIGN_OR_RETURN(const auto all, m.ListBackups());
  if (f.json) {
    nlohmann::ordered_json doc;
    doc["backups"] = nlohmann::ordered_json::array();
    for (const auto& meta : all) doc["backups"].push_back(core::BackupToJSON(meta));
    PrintJSON(doc);
    return {};
  }
  if (all.empty()) {
    PrintOut("No backups yet: take one with `backup create`.\n");
    return {};
  }
  std::string text = fmt::format("{:<20}  {:<20}  {:>10}  {:<14}  {}\n", "ID", "CREATED", "SIZE", "TRIGGER", "VERIFIED");
  for (const auto& meta : all) {
    text += fmt::format("{:<20}  {:<20}  {:>10}  {:<14}  {}\n", meta.id, meta.created,
                        downloader::formatBytes(static_cast<std::int64_t>(meta.size)), meta.trigger, verifiedText(meta));
  }
  PrintOut(text);
  return {};
}

}  // namespace

std::map<std::vector<std::string>, Leaf> BackupLeaves() {
  return {
      {{"backup", "create"}, {"Failed to create backup: ", create}},
      {{"backup", "list"}, {"Failed to list backups: ", list, false}},
  };
}

}  // namespace kv::cli

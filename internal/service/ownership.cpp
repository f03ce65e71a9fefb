#include "internal/service/ownership.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "internal/config/config_checks.hpp"
#include "internal/service/footprint.hpp"
#include "internal/service/recorder.hpp"

namespace kv::service {

Ownership::Ownership(record::HostRecord record, bool force) : record_(std::move(record)), force_(force) {}

Ownership::Ownership(const config::Config& config, bool legacyInstall) : legacy_(legacyInstall) {
  if (!legacyInstall) return;
  known_ = KnownPrograms(config);
  for (auto& f : KnownGeneratedFiles(config)) known_.push_back(std::move(f));
  for (auto& p : known_) p = NormalPath(p);
}

bool Ownership::MayRemove(const std::string& raw) {
  const std::string path = NormalPath(raw);
  if (!record_) return std::find(known_.begin(), known_.end(), path) != known_.end();
  auto* entry = record_->findFile(path);
  // Not made by the tool, or there before it and never replaced.
  if (entry == nullptr || (entry->existedBefore && entry->original.empty())) return false;
  const std::string now = DigestOf(path);
  if (now.empty() || entry->sha256.empty() || now == entry->sha256 || force_) return true;
  note(fmt::format("kept {}: changed since korvanta wrote it (uninstall --force removes it)", path));
  return false;
}

bool Ownership::Made(const std::string& raw) const {
  const std::string path = NormalPath(raw);
  if (!record_) return std::find(known_.begin(), known_.end(), path) != known_.end();
  return std::ranges::any_of(record_->files, [&path](const record::FileEntry& f) {
    return f.path == path && (!f.existedBefore || !f.original.empty());
  });
}

bool Ownership::ownsPackage(const std::string& name) const {
  return record_ && std::find(record_->packages.begin(), record_->packages.end(), name) != record_->packages.end();
}

}  // namespace kv::service

namespace kv::service {
namespace {

// Why the uninstall may not act on path, "" when it may.
std::string pathProblem(const std::string& path, bool folder) {
  if (NormalPath(path) != path) return "is not written as the record keeps paths";
  if (folder) return config::ProtectedFolder(path);
  // A file is never one of the folders an uninstall leaves alone either.
  return config::ProtectedFolder(path, true).empty() ? "" : "is a folder no file of korvanta's can be";
}

}  // namespace

std::vector<std::string> RecordPathProblems(const record::HostRecord& r) {
  std::vector<std::string> problems;
  const auto check = [&](const std::string& path, bool folder) {
    if (auto why = pathProblem(path, folder); !why.empty()) problems.push_back(fmt::format("{} {}", path, why));
  };
  for (const auto& f : r.files) {
    if (f.existedBefore && f.original.empty()) continue;  // never touched
    check(f.path, false);
    if (!f.original.empty() && f.original != f.path + kOriginalSuffix)
      problems.push_back(fmt::format("{} is not where korvanta keeps the original of {}", f.original, f.path));
  }
  // A folder of a role is emptied or removed whole; a plain one the tool
  // made goes only when empty, and never when it is a protected folder.
  for (const auto& d : r.folders)
    if (!d.role.empty()) check(d.path, true);
  return problems;
}

Result<std::optional<record::HostRecord>> LoadOwnedRecord(const std::string& path) {
  KV_ASSIGN_OR_RETURN(auto loaded, record::Load(path));
  if (!loaded) return loaded;
  if (const auto problems = RecordPathProblems(*loaded); !problems.empty())
    return failf("host record %s names what korvanta never makes: %s", path,
                 fmt::format("{}", fmt::join(problems, "; ")));
  return loaded;
}

std::vector<std::string> UninstallTargets(const Ownership& owned, const config::Config& config) {
  std::vector<std::string> targets;
  if (const auto* r = owned.record()) {
    for (const auto& f : r->files)
      if ((!f.existedBefore || !f.original.empty()) && Present(f.path)) targets.push_back(f.path);
    for (const auto& d : r->folders) {
      if (!Present(d.path)) continue;
      if (!d.role.empty()) targets.push_back(d.existedBefore ? "the " + d.role + " content of " + d.path : d.path);
      else if (!d.existedBefore) targets.push_back(d.path + " (when empty)");
    }
    if (r->profileBlock) targets.emplace_back("the Docker block of /etc/profile");
    if (!r->cronLine.empty()) targets.emplace_back("the log rotation line of root's crontab");
    for (const auto& p : r->packages) targets.push_back("the " + p + " package");
    return targets;
  }
  if (!owned.legacyInstall()) return targets;
  for (const auto& p : KnownPrograms(config))
    if (Present(p)) targets.push_back(p);
  for (const auto& p : KnownGeneratedFiles(config))
    if (Present(p)) targets.push_back(p);
  for (const auto& d : {config.Docker.DataRoot, config.Registry.DataPath})
    if (Present(d)) targets.push_back("the engine's and registry's content of " + d);
  return targets;
}

std::optional<record::HostRecord> RemainingRecord(const record::HostRecord& before) {
  record::HostRecord left;
  for (const auto& f : before.files)
    if ((!f.existedBefore && Present(f.path)) || (!f.original.empty() && Present(f.original))) left.files.push_back(f);
  // The data and configuration folders the tool made that are still there
  // (one that could not be removed, or one holding a kept file), so that the
  // uninstall that finishes the job takes them too. A plain folder left for
  // the operator's files in it is theirs from now on.
  for (const auto& d : before.folders)
    if (!d.existedBefore && !d.role.empty() && Present(d.path)) left.folders.push_back(d);
  if (left.files.empty() && left.folders.empty()) return std::nullopt;
  left.auditHead = before.auditHead;
  return left;
}

}  // namespace kv::service

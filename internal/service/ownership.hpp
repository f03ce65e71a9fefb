// What an uninstall may take off this host: what the host record says the
// tool made, and nothing else. Without a record (a host installed by an
// earlier korvanta, or `--force` past a damaged record) only the programs and
// generated files the tool knows by name, and only where its own units show
// that it installed the platform here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/pkg/record/record.hpp"

namespace kv::service {

class Ownership {
 public:
  // From the record; with force, files changed since the tool wrote them go
  // too.
  Ownership(record::HostRecord record, bool force);
  // No record: legacyInstall tells whether the platform was installed here
  // by the tool before the record existed.
  Ownership(const config::Config& config, bool legacyInstall);

  // Whether the file at path may be deleted. A file of ours that someone has
  // changed since is kept (unless forced) and told in notes().
  bool MayRemove(const std::string& path);

  // Whether the tool made or replaced the file at path, whatever is there now.
  bool Made(const std::string& path) const;

  bool hasRecord() const { return record_.has_value(); }
  const record::HostRecord* record() const { return record_ ? &*record_ : nullptr; }
  bool ownsPackage(const std::string& name) const;
  bool legacyInstall() const { return legacy_; }

  void note(std::string text) { notes_.push_back(std::move(text)); }
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  std::optional<record::HostRecord> record_;
  bool force_ = false;
  bool legacy_ = false;
  std::vector<std::string> known_;
  std::vector<std::string> notes_;
};

}  // namespace kv::service

namespace kv::service {

// The record at path as an uninstall may act on it. Besides what
// record::Load refuses, a record is refused whole when what it says the tool
// made or replaced could never have been made by it: a folder no configured
// folder could be (the root, a top-level or a system folder), a path not
// written the one way the record keeps paths, or an original kept anywhere
// but beside its file.
[[nodiscard]] Result<std::optional<record::HostRecord>> LoadOwnedRecord(const std::string& path);

// The check behind it: one sentence per path refused, none when all hold.
std::vector<std::string> RecordPathProblems(const record::HostRecord& record);

// What an uninstall would take off this host, one line each; empty when
// nothing of the tool's is there.
std::vector<std::string> UninstallTargets(const Ownership& owned, const config::Config& config);

// The record as it should stay after an uninstall: only what is still on the
// host (files kept because they were changed, folders that could not be
// removed), so a later uninstall (--force for changed files) can finish;
// nothing when all is gone.
std::optional<record::HostRecord> RemainingRecord(const record::HostRecord& before);

}  // namespace kv::service

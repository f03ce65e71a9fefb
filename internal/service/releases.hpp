// The application's releases as this host's configuration sets them up: the
// local registry, how many are kept, the health gate, and the backup a
// deploy takes first.
#pragma once

#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/config/config.hpp"
#include "internal/core/backup.hpp"
#include "internal/core/release.hpp"

namespace kv::service {

// The bytes free for the folder given, as the host's facts tell it.
using FreeSpace = std::function<std::optional<std::uint64_t>(const std::string&)>;

core::ReleaseManager NewReleaseManager(const config::Config& config, std::shared_ptr<logger::Logger> logger,
                                       utils::ProcessRunner& runner, std::function<core::BackupManager()> backups,
                                       FreeSpace freeSpace, std::string bundle = "", bool backupFirst = true);

// The backup taken before a change to the running application ("deploy",
// "upgrade"), with trigger "before-<change>" and kept; "" when no database
// service runs. Refused, naming the change, when the newest backup would not
// fit or a running database service gives no login to back it up with.
[[nodiscard]] Result<std::string> BackupBeforeChange(const std::string& change, const config::Config& config,
                                                     logger::Logger& log, utils::ProcessRunner& runner,
                                                     const std::function<core::BackupManager()>& backups,
                                                     const FreeSpace& freeSpace);

}  // namespace kv::service

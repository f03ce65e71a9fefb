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

// freeSpace: the bytes free for the folder given, as the host's facts tell it.
core::ReleaseManager NewReleaseManager(const config::Config& config, std::shared_ptr<logger::Logger> logger,
                                       utils::ProcessRunner& runner, std::function<core::BackupManager()> backups,
                                       std::function<std::optional<std::uint64_t>(const std::string&)> freeSpace);

}  // namespace kv::service

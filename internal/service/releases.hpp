// The application's releases as this host's configuration sets them up: the
// local registry, how many are kept, the health gate, and the backup a
// deploy takes first.
#pragma once

#include <functional>
#include <memory>

#include "internal/config/config.hpp"
#include "internal/core/backup.hpp"
#include "internal/core/release.hpp"

namespace kv::service {

core::ReleaseManager NewReleaseManager(const config::Config& config, std::shared_ptr<logger::Logger> logger,
                                       utils::ProcessRunner& runner, std::function<core::BackupManager()> backups);

}  // namespace kv::service

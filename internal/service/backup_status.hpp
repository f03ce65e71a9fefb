// What `report` tells of the backups: the schedule, the newest backup and
// its age, the last run of `backup create` and its result, and whether the
// newest good backup is older than the schedule allows.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/pkg/utils/utc_time.hpp"

namespace kv::service {

// folder: the backup folder; timerPath: the schedule's timer unit;
// auditPath: the audit log, whose last `backup create` is the last run.
nlohmann::ordered_json BackupStatusJSON(const std::string& folder, const std::string& timerPath,
                                        const std::string& auditPath, utils::SystemTime now);

// Scheduled, and the newest good backup is older than twice the schedule's
// period (or there is none), the schedule itself being at least that old.
bool BackupsOverdue(const nlohmann::ordered_json& status);

// The report's rows, label and value.
std::vector<std::pair<std::string, std::string>> BackupRows(const nlohmann::ordered_json& status);

}  // namespace kv::service

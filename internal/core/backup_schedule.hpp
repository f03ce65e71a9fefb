// `backup schedule`: a systemd timer that runs `backup create --scheduled`
// from the application's working folder, and its service.
#pragma once

#include <string>

#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/utils/process.hpp"

namespace kv::core {

inline constexpr const char* kBackupUnit = "korvanta-backup";
inline constexpr const char* kBackupUnitDir = "/etc/systemd/system";

struct BackupScheduleUnits {
  std::string service;  // korvanta-backup.service
  std::string timer;    // korvanta-backup.timer
};

// The unit files for "daily" or "hourly": the tool at `executable` run in
// `workDir` (with `configPath` when one was given). Paths systemd would read
// otherwise (a quote, a backslash, a line feed) are refused; a "%" is
// written as systemd's "%%".
[[nodiscard]] Result<BackupScheduleUnits> BackupUnits(const std::string& schedule, const std::string& executable,
                                                      const std::string& workDir, const std::string& configPath);

// What the timer file says the schedule is ("daily", "hourly"), or "" when
// there is none or it is not one of the tool's.
std::string ScheduleOf(const std::string& timerText);

class BackupScheduler {
 public:
  explicit BackupScheduler(utils::ProcessRunner& runner, std::string unitDir = kBackupUnitDir);

  std::string ServicePath() const;
  std::string TimerPath() const;

  // Writes both units and starts the timer.
  [[nodiscard]] Status Install(const BackupScheduleUnits& units);
  // Stops the timer and removes both units; nothing to do when there are none.
  [[nodiscard]] Status Remove();

 private:
  utils::ProcessRunner& runner_;
  std::string unitDir_;
};

}  // namespace kv::core

/*
 * Builds a JSON report on scheduled backups and turns it into labelled rows for display.
 * BackupStatusJSON gathers the timer's schedule, the backup catalogue and the audit log, then
 * judges whether a backup is overdue. BackupsOverdue and BackupRows read only that JSON, so they
 * depend on its keys and touch no files.
 */
#include "internal/service/backup_status.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/core.h>

#include "internal/core/backup_catalogue.hpp"
#include "internal/core/backup_schedule.hpp"
#include "internal/pkg/audit/audit.hpp"
#include "internal/pkg/utils/files.hpp"

namespace kv::service {
namespace {

// Zero means no known period, which leaves the overdue check switched off.
std::int64_t periodSeconds(const std::string& schedule) {
  if (schedule == "hourly") return 3600;
  if (schedule == "daily") return 86400;
  return 0;
}

// Division rounds down, and hours run up to two days: 5400 gives "1 h", 172799 gives "47 h" and
// 172800 gives "2 days".
std::string ageText(std::int64_t seconds) {
  if (seconds < 3600) return fmt::format("{} min", seconds / 60);
  if (seconds < 2 * 86400) return fmt::format("{} h", seconds / 3600);
  return fmt::format("{} days", seconds / 86400);
}

// The last `backup create` in the audit log, or null.
nlohmann::ordered_json lastRun(const std::string& auditPath) {
  // The leading space means the words must follow something else in the command, such as a program
  // name. An unreadable log and one without a match both end as null.
  auto recent = audit::ReadRecent(auditPath, 1, [](const audit::Operation& op) {
    const std::string command = op.start.value("command", "");
    return command.find(" backup create") != std::string::npos ? audit::Take::Yes : audit::Take::No;
  });
  if (!recent || recent->operations.empty()) return nullptr;
  return audit::OperationJSON(recent->operations.back());
}

// Seconds since the timer unit was written.
std::int64_t scheduledFor(const std::string& timerPath, utils::SystemTime now) {
  // The file's modification time stands for when the schedule was set, so rewriting the timer
  // restarts the count.
  struct stat st {};
  if (::stat(timerPath.c_str(), &st) != 0) return 0;
  const auto written = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
  return std::chrono::duration_cast<std::chrono::seconds>(now - written).count();
}

}  // namespace

nlohmann::ordered_json BackupStatusJSON(const std::string& folder, const std::string& timerPath,
                                        const std::string& auditPath, utils::SystemTime now) {
  nlohmann::ordered_json j;
  j["folder"] = folder;
  // An unreadable timer file is treated as empty text.
  const std::string schedule = core::ScheduleOf(utils::ReadFile(timerPath).value_or(""));
  j["schedule"] = schedule.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(schedule);
  j["newest"] = nullptr;
  auto catalogue = core::ReadBackups(folder);
  if (!catalogue) {
    j["problem"] = catalogue.error().message();
  } else if (!catalogue->damaged.empty()) {
    const auto& first = catalogue->damaged.front();
    // Only the first damaged file is named, after the total. Damage does not hide good backups:
    // "problem" and "newest" can both be filled.
    j["problem"] =
        fmt::format("{} damaged backup metadata file(s), {}: {}", catalogue->damaged.size(), first.path, first.why);
  }
  if (catalogue && !catalogue->newestFirst.empty()) {
    const core::BackupMeta& newest = catalogue->newestFirst.front();
    auto doc = core::BackupToJSON(newest);
    const auto created = utils::ParseUTC(newest.created);
    doc["age_seconds"] = created ? std::chrono::duration_cast<std::chrono::seconds>(now - *created).count() : 0;
    j["newest"] = doc;
  }
  j["last_run"] = lastRun(auditPath);
  j["overdue"] = false;
  if (const std::int64_t period = periodSeconds(schedule); period > 0) {
    // A schedule set lately has had no time to run: it counts from then.
    std::int64_t since = scheduledFor(timerPath, now);
    // The smaller age wins. With a timer written 10 days ago and a backup 3 days old, since is
    // 259200; without a backup the timer's age counts alone.
    if (j["newest"].is_object()) since = std::min(since, j["newest"]["age_seconds"].get<std::int64_t>());
    // Two periods leave room for one missed run. For "daily" the bound is 172800 seconds, so
    // 259200 is overdue, while exactly 172800 is not.
    j["overdue"] = since > 2 * period;
  }
  return j;
}

bool BackupsOverdue(const nlohmann::ordered_json& status) { return status.value("overdue", false); }

// Expects the object built by BackupStatusJSON: "newest", "last_run" and "schedule" are indexed
// without a check, and a const JSON object must already hold such keys. "problem" is optional and
// shown only when there is no newest backup.
std::vector<std::pair<std::string, std::string>> BackupRows(const nlohmann::ordered_json& s) {
  std::string newest;
  if (const auto& n = s["newest"]; n.is_object()) {
    newest = n.value("id", "") + " (" + ageText(n.value("age_seconds", std::int64_t{0})) + " old, " +
             n.value("trigger", "") + ")";
  } else if (s.contains("problem")) {
    newest = s["problem"].get<std::string>();
  }
  std::string last;
  if (const auto& r = s["last_run"]; r.is_object()) {
    last = r.value("time", "") + " " + r.value("result", "");
    // A run that did not take a backup says why: refused while another
    // command held the host, or what failed.
    if (r.value("result", "") != "ok" && r.contains("error")) last += ": " + r.value("error", "");
  }
  std::string schedule = s["schedule"].is_string() ? s["schedule"].get<std::string>() : "off";
  if (BackupsOverdue(s)) schedule += " (OVERDUE: no good backup within twice the period)";
  return {{"Schedule:", schedule}, {"Newest:", newest}, {"Last run:", last}};
}

}  // namespace kv::service

/*
 * Builds the text of a systemd service and timer pair, and puts the pair in place or takes it away
 * through systemctl. BackupUnits turns a schedule and paths into the two texts without touching
 * the disk; BackupScheduler::Install writes such a pair and enables its timer. ScheduleOf goes the
 * other way and reads the schedule back from the mark BackupUnits puts on the timer's first line,
 * so both must agree on the form of that line.
 */
#include "internal/core/backup_schedule.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "internal/pkg/utils/files.hpp"

namespace kv::core {
namespace {

// ScheduleOf knows the tool's timers by this prefix: with other text here, timers already
// installed would read as having no schedule.
constexpr const char* kTimerMark = "# korvanta backup schedule: ";

// A path as one word of a unit file.
Result<std::string> unitWord(const std::string& what, const std::string& path) {
  // Refused, not escaped: the program and configuration paths stand between double quotes in
  // ExecStart, where a quote would end the word early and a line feed would end the setting.
  if (path.empty() || path.find_first_of("\"\\\n") != std::string::npos) {
    return failf("the %s %s cannot be written into a systemd unit", what, path);
  }
  std::string word;
  for (const char c : path) word += c == '%' ? "%%" : std::string(1, c);
  return word;
}

Status systemctl(utils::ProcessRunner& runner, std::vector<std::string> args) {
  auto r = runner.Run({.program = "systemctl",
                       .args = std::move(args),
                       .stdoutMode = utils::Output::Capture,
                       .stderrMode = utils::Output::Capture});
  if (!r) return std::unexpected(r.error());
  // Only the first line of stderr goes into the error; with no line feed in it, find gives npos
  // and substr keeps the whole text.
  if (!r->Ok()) return failf("systemctl: %s: %s", r->StatusText(), r->err.substr(0, r->err.find('\n')));
  return {};
}

}  // namespace

Result<BackupScheduleUnits> BackupUnits(const std::string& schedule, const std::string& executable,
                                        const std::string& workDir, const std::string& configPath) {
  if (schedule != "daily" && schedule != "hourly") return failf("unknown schedule %s: use daily, hourly or off", schedule);
  KV_ASSIGN_OR_RETURN(const std::string exe, unitWord("program", executable));
  KV_ASSIGN_OR_RETURN(const std::string dir, unitWord("working folder", workDir));
  std::string command = "\"" + exe + "\" backup create --scheduled";
  if (!configPath.empty()) {
    KV_ASSIGN_OR_RETURN(const std::string config, unitWord("configuration file", configPath));
    command += " --config \"" + config + "\"";
  }
  BackupScheduleUnits units;
  units.service = fmt::format(
      "[Unit]\n"
      "Description=korvanta backup of the application's databases\n"
      "After=docker.service\n"
      "\n"
      "[Service]\n"
      "Type=oneshot\n"
      "WorkingDirectory={}\n"
      "ExecStart={}\n",
      dir, command);
  units.timer = fmt::format(
      "{}{}\n"
      "[Unit]\n"
      "Description=korvanta backup schedule ({})\n"
      "\n"
      "[Timer]\n"
      "OnCalendar={}\n"
      "Persistent=true\n"
      "\n"
      "[Install]\n"
      "WantedBy=timers.target\n",
      kTimerMark, schedule, schedule, schedule);
  return units;
}

std::string ScheduleOf(const std::string& timerText) {
  if (!timerText.starts_with(kTimerMark)) return "";
  const std::string rest = timerText.substr(std::string(kTimerMark).size());
  const std::string schedule = rest.substr(0, rest.find('\n'));
  return schedule == "daily" || schedule == "hourly" ? schedule : "";
}

BackupScheduler::BackupScheduler(utils::ProcessRunner& runner, std::string unitDir)
    : runner_(runner), unitDir_(std::move(unitDir)) {}

std::string BackupScheduler::ServicePath() const { return unitDir_ + "/" + kBackupUnit + ".service"; }
std::string BackupScheduler::TimerPath() const { return unitDir_ + "/" + kBackupUnit + ".timer"; }

Status BackupScheduler::Install(const BackupScheduleUnits& units) {
  // The service goes first, so that the timer is not on disk without the unit it starts.
  KV_TRY(utils::WriteFileAtomic(ServicePath(), units.service, 0644));
  KV_TRY(utils::WriteFileAtomic(TimerPath(), units.timer, 0644));
  // systemd has to read the new files before the timer in them can be enabled.
  KV_TRY(systemctl(runner_, {"daemon-reload"}));
  return systemctl(runner_, {"enable", "--now", std::string(kBackupUnit) + ".timer"});
}

Status BackupScheduler::Remove() {
  // One file of the two is enough to go on, so a pair only half written is still removed.
  if (::access(TimerPath().c_str(), F_OK) != 0 && ::access(ServicePath().c_str(), F_OK) != 0) return {};
  // A timer systemd no longer knows must not keep its files in place.
  (void)systemctl(runner_, {"disable", "--now", std::string(kBackupUnit) + ".timer"});
  for (const std::string& path : {TimerPath(), ServicePath()}) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errnoError("remove " + path));
  }
  return systemctl(runner_, {"daemon-reload"});
}

}  // namespace kv::core

/*
 * Converts between clock times and UTC text, dropping fractions of a second on output.
 */
#include "internal/pkg/utils/utc_time.hpp"

#include <ctime>

#include <fmt/printf.h>

namespace kv::utils {

std::string FormatUTC(SystemTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Result<SystemTime> ParseUTC(std::string_view text) {
  std::tm tm{};
  const std::string s(text);
  const char* end = ::strptime(s.c_str(), "%Y-%m-%d", &tm);
  // A date alone leaves the hours, minutes and seconds at zero, hence midnight. After a "T" or a
  // space the full time is required: "2026-01-31T12:00" makes strptime return null and is refused
  // below.
  if (end != nullptr && (*end == 'T' || *end == ' ')) end = ::strptime(end + 1, "%H:%M:%S", &tm);
  if (end != nullptr && *end == 'Z') ++end;
  if (end == nullptr || *end != '\0') return failf("%s is not a time: use 2026-01-31 or 2026-01-31T12:00:00Z", s);
  // The clock counts in nanoseconds: past 2262 it would wrap to the 1800s.
  const std::time_t secs = ::timegm(&tm);
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(SystemTime::max().time_since_epoch()).count();
  // Checked in whole seconds, before from_time_t multiplies up to the clock's finer unit.
  if (secs > limit || secs < -limit) return failf("%s is out of range", s);
  return std::chrono::system_clock::from_time_t(secs);
}

}  // namespace kv::utils

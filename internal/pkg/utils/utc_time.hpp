// Times the tool stores for later reading (the host record, the audit log):
// always UTC, whole seconds, RFC 3339 with a "Z", so they sort as text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/pkg/errors/errors.hpp"

namespace kv::utils {

using SystemTime = std::chrono::system_clock::time_point;

// "2026-12-16T08:46:28Z"
std::string FormatUTC(SystemTime t);

// Reads "2026-12-16T08:46:28Z", "2026-12-16T08:46:28" or "2026-12-16" (the
// start of that day), all UTC; a time the clock cannot hold is refused.
[[nodiscard]] Result<SystemTime> ParseUTC(std::string_view text);

}  // namespace kv::utils

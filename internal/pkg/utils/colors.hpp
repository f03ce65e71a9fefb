// The terminal palette: cyan headings, green success, red failures, yellow
// work in progress, blue for the current step, then a reset.
#pragma once

namespace kv::colors {

inline constexpr const char* kRed = "\x1b[31m";
inline constexpr const char* kGreen = "\x1b[32m";
inline constexpr const char* kYellow = "\x1b[33m";
inline constexpr const char* kBlue = "\x1b[34m";
inline constexpr const char* kCyan = "\x1b[36m";
inline constexpr const char* kReset = "\x1b[0m";

}  // namespace kv::colors

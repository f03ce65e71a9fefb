// How one log entry becomes a line: the terminal's coloured text, and the log
// file's forms, which never hold terminal escape codes.
#pragma once

#include <chrono>
#include <source_location>
#include <string>
#include <string_view>

#include "internal/pkg/logger/logger.hpp"

namespace kv::logger {

struct Entry {
  Level level;
  std::chrono::system_clock::time_point time;
  const std::source_location* where;  // nullptr: no caller column
  std::string_view msg;
  const Fields& fields;
  const Context* context;  // may be nullptr
};

// "[time] <coloured LEVEL> caller message {fields, context}\n", the message
// as given: the terminal's line. Without colour, EncodePlainText's line.
std::string EncodeText(const Entry& e, bool colour = true);

// The same line for the file: the level without colour, and escape codes
// taken out of the message and the text values.
std::string EncodePlainText(const Entry& e);

// One JSON object a line: time (local, with offset), level, caller, msg, then
// the fields and the context entries; none of them replaces an earlier key.
std::string EncodeJSON(const Entry& e);

// "[2025-05-06 17:27:43]" in local time.
std::string cEncodeTime(std::chrono::system_clock::time_point t);

}  // namespace kv::logger

/*
 * Turns one log entry into a finished line, either as text or as a JSON object. The text forms
 * share encodeText, whose plain flag drops the colour and strips escape codes from the message and
 * string values. The JSON form builds an ordered object and shares the caller and value helpers
 * with the text. Nothing here keeps state between calls, and an entry is only read, so what it
 * points to must live until the call returns.
 */
#include "internal/pkg/logger/encoder.hpp"

#include <cctype>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/output/output.hpp"

namespace kv::logger {
namespace fs = std::filesystem;

namespace {

constexpr char kEsc = '\x1b';

// There is no default case, so a compiler can warn when a new level is missing here. The final
// return covers values outside the enum.
const char* levelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
    case Level::Panic:
      return "PANIC";
    case Level::Fatal:
      return "FATAL";
  }
  return "";
}

// These are terminal foreground colour codes: cyan, green and yellow, with red shared by Error,
// Panic and Fatal through the default case.
int levelColour(Level l) {
  switch (l) {
    case Level::Debug:
      return 36;
    case Level::Info:
      return 32;
    case Level::Warn:
      return 33;
    default:
      return 31;
  }
}

// For Info this yields ESC[0;0;32mINFO followed by ESC[0m; the closing reset keeps the colour from
// running into the rest of the line.
std::string cEncodeLevel(Level l) {
  return fmt::sprintf("%c[%d;%d;%dm%s%c[0m", kEsc, 0, 0, levelColour(l), levelName(l), kEsc);
}

// "dir/file.cpp:123"; empty when unknown.
std::string callerLocation(const std::source_location* at) {
  if (at == nullptr || at->file_name() == nullptr || *at->file_name() == '\0') return "";
  fs::path file(at->file_name());
  std::string dir = file.parent_path().filename().string();
  return (dir.empty() ? "" : dir + "/") + file.filename().string() + ":" + std::to_string(at->line());
}

// The location padded to 17 columns, so messages line up.
std::string cEncodeCaller(const std::source_location* at) {
  std::string loc = callerLocation(at);
  // "a/b.cpp:7" has 9 characters and gets 8 spaces. Longer locations are not cut, and an empty one
  // stays empty so that encodeText leaves the column out.
  if (!loc.empty() && loc.size() < 17) loc.append(17 - loc.size(), ' ');
  return loc;
}

nlohmann::json toJson(const FieldValue& v) {
  return std::visit([](const auto& x) { return nlohmann::json(x); }, v);
}

// A template because it serves both the sorted and the ordered JSON type. The replace handler puts
// a replacement character for invalid UTF-8, where the default handler would throw and lose the
// line.
template <class Json>
std::string dumpJSON(const Json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A string value without escape codes; other values as they are.
nlohmann::json plainJson(const FieldValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return output::StripEscapes(*s);
  return toJson(v);
}

// {"key": value, ...}: fields first, then the context; empty when neither.
std::string encodeFields(const Fields& fields, const Context* context, bool plain) {
  std::string out;
  auto add = [&](const std::string& key, const FieldValue& value) {
    // An empty string doubles as the mark for the first entry, so no separate flag is needed: app
    // and n give {"app": "kv", "n": 3}.
    out += out.empty() ? "{" : ", ";
    out += nlohmann::json(key).dump();
    out += ": ";
    out += dumpJSON(plain ? plainJson(value) : toJson(value));
  };
  for (const auto& f : fields) add(f.key, f.value);
  if (context) {
    for (const auto& [k, v] : *context) add(k, v);
  }
  if (!out.empty()) out += "}";
  return out;
}

// The terminal's line, or with plain the file's: no colour, and no escape
// code from the message or the values either.
std::string encodeText(const Entry& e, bool plain) {
  std::string line = cEncodeTime(e.time);
  line += ' ';
  line += plain ? levelName(e.level) : cEncodeLevel(e.level);
  std::string caller = cEncodeCaller(e.where);
  if (!caller.empty()) {
    line += ' ';
    line += caller;
  }
  line += ' ';
  line += plain ? output::StripEscapes(e.msg) : std::string(e.msg);
  std::string ctx = encodeFields(e.fields, e.context, plain);
  if (!ctx.empty()) {
    line += ' ';
    line += ctx;
  }
  // The line feed is part of the line, so the writer can pass on text and ending together.
  line += '\n';
  return line;
}

// "2025-05-06T17:27:43.123+02:00": local time a reader can sort and parse.
std::string isoTime(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[32], zone[8];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);  // "+0200"
  std::string z(zone);
  // Turns "+0200" into "+02:00"; any other length is left alone.
  if (z.size() == 5) z.insert(3, ":");
  return fmt::format("{}.{:03d}{}", stamp, static_cast<int>(ms), z);
}

}  // namespace

std::string cEncodeTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "[%Y-%m-%d %H:%M:%S]", &tm);
  return buf;
}

std::string EncodeText(const Entry& e, bool colour) {
  // Without colour the terminal gets the file's line, so no escape code from
  // a message reaches a file or pipe it is redirected to.
  return encodeText(e, !colour);
}

std::string EncodePlainText(const Entry& e) { return encodeText(e, true); }

std::string EncodeJSON(const Entry& e) {
  // The ordered type prints keys as inserted, so time comes first; the plain type would sort them
  // by name.
  nlohmann::ordered_json j;
  j["time"] = isoTime(e.time);
  std::string level = levelName(e.level);
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (char& c : level) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  j["level"] = level;
  if (std::string caller = callerLocation(e.where); !caller.empty()) j["caller"] = caller;
  j["msg"] = output::StripEscapes(e.msg);
  auto add = [&](const std::string& key, const FieldValue& value) {
    // The first holder of a key keeps it: a field named "level" cannot replace the entry's level,
    // and a field wins over a context entry of the same name.
    if (!j.contains(key)) j[key] = plainJson(value);
  };
  for (const auto& f : e.fields) add(f.key, f.value);
  if (e.context) {
    for (const auto& [k, v] : *e.context) add(k, v);
  }
  return dumpJSON(j) + "\n";
}

}  // namespace kv::logger

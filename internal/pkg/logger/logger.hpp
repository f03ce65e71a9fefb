// The leveled logger every component holds. One per command: lines go to the
// rotating logs/<program>.log and to standard output with identical bytes.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kv::logger {

using FieldValue = std::variant<std::string, long long, double, bool>;

struct LogField {
  std::string key;
  FieldValue value;
};
using Fields = std::vector<LogField>;

// Entries appended to every line ("app", "uuid").
using Context = std::map<std::string, FieldValue>;

enum class Level { Debug = 0, Info, Warn, Error, Panic, Fatal };

class Logger {
 public:
  virtual ~Logger() = default;
  // Flushes; lines are written synchronously, so nothing is pending.
  virtual void Close() = 0;
  virtual void Debug(std::string_view msg, const Fields& fields = {},
                     std::source_location at = std::source_location::current()) = 0;
  virtual void Error(std::string_view msg, const Fields& fields = {},
                     std::source_location at = std::source_location::current()) = 0;
  // Writes the line, then exits the process with status 1 at once.
  [[noreturn]] virtual void Fatal(std::string_view msg, const Fields& fields = {},
                                  std::source_location at = std::source_location::current()) = 0;
  virtual void Info(std::string_view msg, const Fields& fields = {},
                    std::source_location at = std::source_location::current()) = 0;
  // Writes the line when the threshold allows, then aborts.
  [[noreturn]] virtual void Panic(std::string_view msg, const Fields& fields = {},
                                  std::source_location at = std::source_location::current()) = 0;
  virtual void Warn(std::string_view msg, const Fields& fields = {},
                    std::source_location at = std::source_location::current()) = 0;
};

// callerSkip 1 reports the statement that called the logging operation;
// 0 reports the logger's own line. verbose: DEBUG threshold, else FATAL only.
// queueSize has no effect. Never fails: the file opens on the first line.
std::shared_ptr<Logger> InitLogger(int callerSkip, bool verbose, int queueSize, std::shared_ptr<const Context> context);

// logs/<executable base name>.log ("logs/program.log" when unknown).
std::string GetProgramName();

// Base name of the running executable (symbolic links resolved), or "" when
// it cannot be determined.
std::string ExecutableBaseName();

// Settings a test may shrink; the tool uses the defaults.
struct WriterOptions {
  std::string logDir = "logs";
  std::string fileName;  // empty: from GetProgramName()
  long long maxSize = 10LL * 1024 * 1024;
  int maxBackups = 10;
  std::chrono::hours maxAge{24};
  std::chrono::milliseconds retryDelay{2000};
  int maxRetries = 3;
};
std::shared_ptr<Logger> InitLoggerWithOptions(int callerSkip, bool verbose, std::shared_ptr<const Context> context,
                                              const WriterOptions& options);

}  // namespace kv::logger

// The leveled logger every component holds. One per command: lines go to the
// rotating logs/<program>.log and, through the output layer, to standard
// output. The terminal gets the coloured text line where the output allows
// colour; the file gets the same text without colour codes, or JSON, as the
// configuration's log section says.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kv::output {
class Output;
}  // namespace kv::output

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

// The form of the log file's lines; the terminal always gets coloured text.
enum class Format { Text, JSON };
// Where lines go. A fatal line reaches the terminal whatever this says: it is
// the only report of the command's failure.
enum class Output { Both, File, Console };

// The configuration's log section as the logger applies it. The defaults are
// what the logger did before the section took effect: without verbose only
// fatal lines, text, to the file and the terminal.
struct Settings {
  Level fileLevel = Level::Info;  // what the file keeps without verbose
  Format format = Format::Text;
  Output output = Output::Both;
  bool operator==(const Settings&) const = default;
};

// The names an operator writes for these in the configuration, in the order
// its messages list them.
template <class T>
struct Named {
  std::string_view name;
  T value;
};
inline constexpr Named<Level> kLevelNames[] = {{"debug", Level::Debug},
                                               {"info", Level::Info},
                                               {"warn", Level::Warn},
                                               {"error", Level::Error},
                                               {"fatal", Level::Fatal}};
// "plain" is the older name of the text form.
inline constexpr Named<Format> kFormatNames[] = {
    {"json", Format::JSON}, {"text", Format::Text}, {"plain", Format::Text}};
inline constexpr Named<Output> kOutputNames[] = {
    {"file", Output::File}, {"console", Output::Console}, {"both", Output::Both}};

template <class T, std::size_t N>
std::optional<T> FromName(const Named<T> (&table)[N], std::string_view name) {
  for (const auto& entry : table) {
    if (entry.name == name) return entry.value;
  }
  return std::nullopt;
}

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
// 0 reports the logger's own line. verbose: every level to every destination
// that settings name; without it the terminal gets fatal lines only and the
// file what settings.fileLevel allows. queueSize has no effect. Never fails:
// the file opens on the first line written to it. `out`: where the terminal's
// lines go; nullptr: the process's output.
std::shared_ptr<Logger> InitLogger(int callerSkip, bool verbose, int queueSize, std::shared_ptr<const Context> context,
                                   const Settings& settings = {}, output::Output* out = nullptr);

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
  output::Output* output = nullptr;  // nullptr: the process's output
};
std::shared_ptr<Logger> InitLoggerWithOptions(int callerSkip, bool verbose, std::shared_ptr<const Context> context,
                                              const WriterOptions& options, const Settings& settings = {});

}  // namespace kv::logger

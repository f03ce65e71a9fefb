/*
 * Decides for each message whether it goes to the log file, the terminal or both, redacts the
 * message and its fields, and has the line encoded and written. ContextLogger makes these choices
 * and hands a Line to ErrorHandlingWriter, which retries a failed destination and ends at a
 * fallback file. Everything happens on the calling thread, so a line has been dealt with when the
 * call returns, and a failing destination holds the caller up. The functions at the end build the
 * logger and derive the default file name from the running executable.
 */
#include "internal/pkg/logger/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "internal/pkg/logger/encoder.hpp"
#include "internal/pkg/utils/redact.hpp"
#include "internal/pkg/logger/rotating_writer.hpp"
#include "internal/pkg/output/output.hpp"

namespace kv::logger {
namespace fs = std::filesystem;

namespace {

// Loops because write may take only part of the data; off marks what has already gone out.
Status writeAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      // A signal interrupted the call before anything was written, so the same piece is tried
      // again.
      if (errno == EINTR) continue;
      return std::unexpected(Error("write " + std::to_string(fd) + ": " + errnoText(errno)));
    }
    // Without this check a write that takes nothing would repeat forever.
    if (w == 0) return fail("short write");
    off += static_cast<size_t>(w);
  }
  return {};
}

// One entry as each destination takes it; a destination it skips is empty.
struct Line {
  std::optional<std::string> file;
  std::optional<std::string> console;
};

// Writes each line to the log file, then to the terminal, retrying only the
// destination that failed, and diverting to the fallback file at the end.
class ErrorHandlingWriter {
 public:
  ErrorHandlingWriter(const WriterOptions& o, std::string filePath, output::Output& out)
      : out_(out),
        file_({filePath, o.maxSize, o.maxBackups, o.maxAge}),
        maxRetries_(o.maxRetries),
        retryDelay_(o.retryDelay),
        fallbackFile_((fs::path(o.logDir) / "fallback.log").string()) {}

  Status Write(const Line& line) {
    // A destination without text counts as done from the start. With both empty the first pass
    // returns success.
    bool fileDone = !line.file, stdoutDone = !line.console;
    Error last;
    // The count is of retries, so the default of 3 allows four attempts in all.
    for (int attempt = 1; attempt <= maxRetries_ + 1; ++attempt) {
      if (!fileDone) {
        auto s = file_.Write(*line.file);
        if (s) {
          fileDone = true;
        } else {
          last = s.error();
        }
      }
      // The terminal waits for the file: while the file keeps failing, the terminal does not get
      // the line. Once the file has it, fileDone stops a later attempt from writing it there
      // twice.
      if (fileDone && !stdoutDone) {
        auto s = out_.TryWrite(output::Stream::Out, *line.console);
        if (s) {
          stdoutDone = true;
        } else {
          last = s.error();
        }
      }
      if (fileDone && stdoutDone) return {};
      out_.Write(output::Stream::Out,
                 fmt::sprintf("Error writing log (attempt %d/%d): %s\n", attempt, maxRetries_, last.what()));
      // This blocks the caller after every failed attempt. With the defaults, four failures cost 4
      // x 2 s = 8 s before the fallback file is tried.
      std::this_thread::sleep_for(retryDelay_);
    }
    // The fallback is a log file too: the file's form, or the terminal's
    // without its colour codes.
    writeFallback(line.file ? *line.file : output::StripEscapes(*line.console));
    // The error is returned even when the fallback file took the line, so the caller still hears
    // that a destination failed.
    return std::unexpected(last);
  }

  RotatingWriter& file() { return file_; }

 private:
  // Opens and closes the file for each line, as this path is rare. The outcome goes to the
  // terminal only and is not returned.
  void writeFallback(std::string_view line) {
    int fd = ::open(fallbackFile_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    // The status is built before close runs, so close cannot disturb the errno that the message
    // reports.
    Status s = fd < 0 ? std::unexpected(Error("open " + fallbackFile_ + ": " + errnoText(errno))) : writeAll(fd, line);
    if (fd >= 0) ::close(fd);
    out_.Write(output::Stream::Out, s ? fmt::sprintf("Log written to fallback file: %s\n", fallbackFile_)
                                      : fmt::sprintf("Failed to write log to fallback file: %s\n", s.error().what()));
  }

  output::Output& out_;
  RotatingWriter file_;
  int maxRetries_;
  std::chrono::milliseconds retryDelay_;
  std::string fallbackFile_;
};

// Adds the thresholds, the caller's location and the shared context to each message before it
// reaches the writer. The output it refers to must outlive it.
class ContextLogger final : public Logger {
 public:
  // Without verbose the terminal's threshold is Fatal and the file's comes from the settings;
  // verbose lowers both to Debug. When no file name is given, the path comes from GetProgramName
  // and logDir only places the fallback file.
  ContextLogger(int callerSkip, bool verbose, std::shared_ptr<const Context> context, const WriterOptions& options,
                const Settings& settings)
      : out_(options.output ? *options.output : output::Process()),
        callerSkip_(callerSkip),
        consoleThreshold_(verbose ? Level::Debug : Level::Fatal),
        fileThreshold_(verbose ? Level::Debug : settings.fileLevel),
        settings_(settings),
        context_(std::move(context)),
        writer_(options,
                options.fileName.empty() ? GetProgramName() : (fs::path(options.logDir) / options.fileName).string(),
                out_) {}

  // Lines are written unbuffered; nothing is left to flush.
  void Close() override {}
  void Debug(std::string_view m, const Fields& f, std::source_location at) override { log(Level::Debug, m, f, at); }
  void Info(std::string_view m, const Fields& f, std::source_location at) override { log(Level::Info, m, f, at); }
  void Warn(std::string_view m, const Fields& f, std::source_location at) override { log(Level::Warn, m, f, at); }
  void Error(std::string_view m, const Fields& f, std::source_location at) override { log(Level::Error, m, f, at); }

  [[noreturn]] void Panic(std::string_view m, const Fields& f, std::source_location at) override {
    log(Level::Panic, m, f, at);
    out_.Write(output::Stream::Err, fmt::format("panic: {}\n", m));
    std::abort();
  }

  [[noreturn]] void Fatal(std::string_view m, const Fields& f, std::source_location at) override {
    log(Level::Fatal, m, f, at);
    // Ends the process without destructors or exit handlers, so the backup thread is not waited
    // for. The line must be written before this, which log does.
    std::_Exit(1);
  }

 private:
  bool toFile(Level level) const { return settings_.output != Output::Console && level >= fileThreshold_; }
  bool toConsole(Level level) const {
    // Fatal passes both tests: it is exempt from the output setting, and as the highest level it
    // meets any threshold. Without verbose, Panic (4) stays below Fatal (5) and is not shown here.
    return (settings_.output != Output::File || level == Level::Fatal) && level >= consoleThreshold_;
  }

  void log(Level level, std::string_view msg, const Fields& fields, const std::source_location& at) {
    const bool file = toFile(level), console = toConsole(level);
    // Leaves early so that a message nobody takes costs no redaction or encoding.
    if (!file && !console) return;
    // Taken once, so the file, the terminal and a write error report carry the same time.
    const auto now = std::chrono::system_clock::now();
    // Skip 1 is the statement that called us; skip 0 is this line.
    const std::source_location self = std::source_location::current();
    const std::source_location* where = callerSkip_ == 1 ? &at : callerSkip_ == 0 ? &self : nullptr;
    // Whatever a caller passes, the log and the terminal never show a secret.
    const std::string clean = utils::RedactSecrets(msg);
    // The caller's fields are const, so the redaction works on a copy.
    Fields cleanFields = fields;
    for (auto& f : cleanFields)
      if (auto* text = std::get_if<std::string>(&f.value))
        *text = utils::NamesSecret(f.key) ? std::string("***") : utils::RedactSecrets(*text);
    // The entry only refers to clean, cleanFields and the location, so these locals must stay
    // alive until both encoders have run.
    const Entry entry{level, now, where, clean, cleanFields, context_.get()};

    Line line;
    if (file) line.file = settings_.format == Format::JSON ? EncodeJSON(entry) : EncodePlainText(entry);
    if (console) line.console = EncodeText(entry, out_.ColourOn(output::Stream::Out));

    auto s = writer_.Write(line);
    // Reported straight to standard error and not through log, which would run into the same
    // failing writer again.
    if (!s) out_.Write(output::Stream::Err, fmt::format("{} write error: {}\n", cEncodeTime(now), s.error().what()));
  }

  output::Output& out_;
  int callerSkip_;
  Level consoleThreshold_;
  Level fileThreshold_;
  Settings settings_;
  std::shared_ptr<const Context> context_;
  // Must stay declared after out_: members are initialised in this order, and the writer takes
  // out_ in its constructor.
  ErrorHandlingWriter writer_;
};

}  // namespace

std::string ExecutableBaseName() {
  std::error_code ec;
  // The error_code overload reports a failure through ec instead of throwing.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return "";
  return exe.filename().string();
}

std::string GetProgramName() {
  std::string base = ExecutableBaseName();
  if (base.empty()) base = "program";
  // For an executable named kv this gives "logs/kv.log", relative to the working directory.
  return (fs::path("logs") / (base + ".log")).lexically_normal().string();
}

std::shared_ptr<Logger> InitLogger(int callerSkip, bool verbose, int /*queueSize*/,
                                   std::shared_ptr<const Context> context, const Settings& settings,
                                   output::Output* out) {
  // Only the output is set; size, age, retries and folder keep the defaults of WriterOptions.
  return std::make_shared<ContextLogger>(callerSkip, verbose, std::move(context), WriterOptions{.output = out},
                                         settings);
}

std::shared_ptr<Logger> InitLoggerWithOptions(int callerSkip, bool verbose, std::shared_ptr<const Context> context,
                                              const WriterOptions& options, const Settings& settings) {
  return std::make_shared<ContextLogger>(callerSkip, verbose, std::move(context), options, settings);
}

}  // namespace kv::logger

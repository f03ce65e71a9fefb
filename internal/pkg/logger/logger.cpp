#include "internal/pkg/logger/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/pkg/logger/rotating_writer.hpp"

namespace kv::logger {
namespace fs = std::filesystem;

namespace {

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

std::string cEncodeTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "[%Y-%m-%d %H:%M:%S]", &tm);
  return buf;
}

std::string cEncodeLevel(Level l) {
  return fmt::sprintf("%c[%d;%d;%dm%s%c[0m", '\x1b', 0, 0, levelColour(l), levelName(l), '\x1b');
}

// "dir/file.cpp:123" padded to 17 columns; empty when unknown.
std::string cEncodeCaller(const std::source_location* at) {
  if (at == nullptr || at->file_name() == nullptr || *at->file_name() == '\0') return "";
  fs::path file(at->file_name());
  std::string dir = file.parent_path().filename().string();
  std::string loc = (dir.empty() ? "" : dir + "/") + file.filename().string() + ":" + std::to_string(at->line());
  if (loc.size() < 17) loc.append(17 - loc.size(), ' ');
  return loc;
}

nlohmann::json toJson(const FieldValue& v) {
  return std::visit([](const auto& x) { return nlohmann::json(x); }, v);
}

std::string encodeFields(const Fields& fields, const Context* context) {
  std::string out;
  auto add = [&](const std::string& key, const FieldValue& value) {
    out += out.empty() ? "{" : ", ";
    out += nlohmann::json(key).dump();
    out += ": ";
    out += toJson(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  for (const auto& f : fields) add(f.key, f.value);
  if (context) {
    for (const auto& [k, v] : *context) add(k, v);
  }
  if (!out.empty()) out += "}";
  return out;
}

Status writeAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error("write /dev/stdout: " + errnoText(errno)));
    }
    if (w == 0) return fail("short write");
    off += static_cast<size_t>(w);
  }
  return {};
}

// Writes each line to the log file, then to the terminal, retrying only the
// destination that failed, and diverting to the fallback file at the end.
class ErrorHandlingWriter {
 public:
  ErrorHandlingWriter(const WriterOptions& o, std::string filePath)
      : file_({filePath, o.maxSize, o.maxBackups, o.maxAge}),
        maxRetries_(o.maxRetries),
        retryDelay_(o.retryDelay),
        fallbackFile_((fs::path(o.logDir) / "fallback.log").string()) {}

  Status Write(std::string_view line) {
    bool fileDone = false, stdoutDone = false;
    Error last;
    for (int attempt = 1; attempt <= maxRetries_ + 1; ++attempt) {
      if (!fileDone) {
        auto s = file_.Write(line);
        if (s) {
          fileDone = true;
        } else {
          last = s.error();
        }
      }
      if (fileDone && !stdoutDone) {
        auto s = writeAll(STDOUT_FILENO, line);
        if (s) {
          stdoutDone = true;
        } else {
          last = s.error();
        }
      }
      if (fileDone && stdoutDone) return {};
      std::fflush(stdout);
      std::printf("Error writing log (attempt %d/%d): %s\n", attempt, maxRetries_, last.what());
      std::fflush(stdout);
      std::this_thread::sleep_for(retryDelay_);
    }
    writeFallback(line);
    return std::unexpected(last);
  }

  RotatingWriter& file() { return file_; }

 private:
  void writeFallback(std::string_view line) {
    int fd = ::open(fallbackFile_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    Status s = fd < 0 ? std::unexpected(Error("open " + fallbackFile_ + ": " + errnoText(errno))) : writeAll(fd, line);
    if (fd >= 0) ::close(fd);
    if (s) {
      std::printf("Log written to fallback file: %s\n", fallbackFile_.c_str());
    } else {
      std::printf("Failed to write log to fallback file: %s\n", s.error().what());
    }
    std::fflush(stdout);
  }

  RotatingWriter file_;
  int maxRetries_;
  std::chrono::milliseconds retryDelay_;
  std::string fallbackFile_;
};

class ContextLogger final : public Logger {
 public:
  ContextLogger(int callerSkip, bool verbose, std::shared_ptr<const Context> context, const WriterOptions& options)
      : callerSkip_(callerSkip),
        threshold_(verbose ? Level::Debug : Level::Fatal),
        context_(std::move(context)),
        writer_(options,
                options.fileName.empty() ? GetProgramName() : (fs::path(options.logDir) / options.fileName).string()) {}

  void Close() override { std::fflush(stdout); }
  void Debug(std::string_view m, const Fields& f, std::source_location at) override { log(Level::Debug, m, f, at); }
  void Info(std::string_view m, const Fields& f, std::source_location at) override { log(Level::Info, m, f, at); }
  void Warn(std::string_view m, const Fields& f, std::source_location at) override { log(Level::Warn, m, f, at); }
  void Error(std::string_view m, const Fields& f, std::source_location at) override { log(Level::Error, m, f, at); }

  [[noreturn]] void Panic(std::string_view m, const Fields& f, std::source_location at) override {
    log(Level::Panic, m, f, at);
    std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(m.size()), m.data());
    std::abort();
  }

  [[noreturn]] void Fatal(std::string_view m, const Fields& f, std::source_location at) override {
    log(Level::Fatal, m, f, at);
    std::fflush(stdout);
    std::_Exit(1);
  }

 private:
  void log(Level level, std::string_view msg, const Fields& fields, const std::source_location& at) {
    if (level < threshold_) return;
    const auto now = std::chrono::system_clock::now();
    // Skip 1 is the statement that called us; skip 0 is this line.
    const std::source_location self = std::source_location::current();
    const std::source_location* where = callerSkip_ == 1 ? &at : callerSkip_ == 0 ? &self : nullptr;

    std::string line = cEncodeTime(now);
    line += ' ';
    line += cEncodeLevel(level);
    std::string caller = cEncodeCaller(where);
    if (!caller.empty()) {
      line += ' ';
      line += caller;
    }
    line += ' ';
    line.append(msg);
    std::string ctx = encodeFields(fields, context_.get());
    if (!ctx.empty()) {
      line += ' ';
      line += ctx;
    }
    line += '\n';

    // Anything the tool printed through stdio comes first on the terminal.
    std::fflush(stdout);
    auto s = writer_.Write(line);
    if (!s) {
      std::fprintf(stderr, "%s write error: %s\n", cEncodeTime(now).c_str(), s.error().what());
    }
  }

  int callerSkip_;
  Level threshold_;
  std::shared_ptr<const Context> context_;
  ErrorHandlingWriter writer_;
};

}  // namespace

std::string ExecutableBaseName() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return "";
  return exe.filename().string();
}

std::string GetProgramName() {
  std::string base = ExecutableBaseName();
  if (base.empty()) base = "program";
  return (fs::path("logs") / (base + ".log")).lexically_normal().string();
}

std::shared_ptr<Logger> InitLogger(int callerSkip, bool verbose, int /*queueSize*/,
                                   std::shared_ptr<const Context> context) {
  return std::make_shared<ContextLogger>(callerSkip, verbose, std::move(context), WriterOptions{});
}

std::shared_ptr<Logger> InitLoggerWithOptions(int callerSkip, bool verbose, std::shared_ptr<const Context> context,
                                              const WriterOptions& options) {
  return std::make_shared<ContextLogger>(callerSkip, verbose, std::move(context), options);
}

}  // namespace kv::logger

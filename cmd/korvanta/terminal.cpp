#include "cmd/korvanta/terminal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include <fmt/core.h>

#include "internal/pkg/utils/colors.hpp"
#include "internal/pkg/utils/output_mode.hpp"

namespace kv::cli {

namespace {
int jsonFd = STDOUT_FILENO;
}  // namespace

void ReserveStdoutForJSON() {
  std::fflush(stdout);
  const int kept = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (kept < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return;
  jsonFd = kept;
}

void PrintJSON(const nlohmann::ordered_json& document) {
  std::cout << std::flush;
  const std::string text = document.dump(2) + "\n";
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(jsonFd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

bool ColourOnStderr() { return utils::ColourAllowed() && ::isatty(STDERR_FILENO) == 1; }

void PrintError(const std::string& sentence) {
  const bool colour = ColourOnStderr();
  std::cout << std::flush;
  std::cerr << (colour ? colors::kRed : "") << "Error:" << (colour ? colors::kReset : "") << " " << sentence << "\n"
            << std::flush;
}

void PrintUsageError(const Error& problem, const std::vector<std::string>& similar, const std::string& helpCommand) {
  PrintError(problem.message());
  if (!similar.empty()) {
    std::cerr << "\nDid you mean this?\n";
    for (const auto& name : similar) std::cerr << "\t" << name << "\n";
    std::cerr << "\n";
  }
  std::cerr << "See '" << helpCommand << "'.\n" << std::flush;
}

std::string WithNextStep(const std::string& message, const std::string& programName) {
  struct Hint {
    const char* cause;
    const char* command;
  };
  static constexpr Hint kHints[] = {
      {"docker-compose.yml not found", "app create"},
      {"required file/directory not found: docker-compose.yml", "app create"},
      {"required file/directory not found: docker/mysql/my.cnf", "app create"},
      {"required file/directory not found: docker/nginx/conf.d", "app create"},
      {"app directory does not exist", "app create"},
      {"exec: \"docker-compose\": executable file not found in $PATH", "install"},
      {"exec: \"docker\": executable file not found in $PATH", "install"},
  };
  for (const Hint& hint : kHints) {
    if (message.ends_with(hint.cause)) return fmt::format("{}: run `{} {}` first", message, programName, hint.command);
  }
  // The configuration and everything the tool changes belong to root.
  if (message.ends_with("Permission denied") && ::geteuid() != 0) {
    return message + ": run korvanta as root (for example with sudo)";
  }
  return message;
}

}  // namespace kv::cli

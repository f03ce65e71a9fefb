#include "cmd/korvanta/terminal.hpp"

#include <unistd.h>

#include <iostream>

#include <fmt/core.h>

#include "internal/pkg/utils/colors.hpp"
#include "internal/pkg/utils/output_mode.hpp"

namespace kv::cli {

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
  return message;
}

}  // namespace kv::cli

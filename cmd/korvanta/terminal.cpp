/*
 * Puts the command line's messages on the process's one output object, so text, errors and the
 * JSON document all pass through the same place. Usage errors build on the plain error line, and
 * WithNextStep only rewrites a message, leaving the printing to its caller.
 */
#include "cmd/korvanta/terminal.hpp"

#include <unistd.h>

#include <fmt/core.h>

#include "internal/pkg/output/output.hpp"

namespace kv::cli {

void ReserveStdoutForJSON() { output::ReserveStdoutForJSON(); }

void PrintJSON(const nlohmann::ordered_json& document) { output::Process().Document(document); }

void PrintOut(const std::string& text) { output::Process().Write(output::Stream::Out, text); }

void PrintErr(const std::string& text) { output::Process().Write(output::Stream::Err, text); }

void PrintError(const std::string& sentence) {
  output::Output& out = output::Process();
  out.Write(output::Stream::Err, out.Paint(output::Stream::Err, output::Colour::Red, "Error:") + " " + sentence + "\n");
}

void PrintUsageError(const Error& problem, const std::vector<std::string>& similar, const std::string& helpCommand) {
  PrintError(problem.message());
  std::string text;
  if (!similar.empty()) {
    text += "\nDid you mean this?\n";
    for (const auto& name : similar) text += "\t" + name + "\n";
    text += "\n";
  }
  output::Process().Write(output::Stream::Err, text + "See '" + helpCommand + "'.\n");
}

std::string WithNextStep(const std::string& message, const std::string& programName) {
  struct Hint {
    const char* cause;
    const char* command;
  };
  static constexpr Hint kHints[] = {
      {"app directory does not exist", "app create"},
      {"exec: \"docker-compose\": executable file not found in $PATH", "install"},
      {"exec: \"docker\": executable file not found in $PATH", "install"},
  };
  // The cause has to end the message: one ending in the missing "docker" executable gains ": run
  // `korvanta install` first" for a program named korvanta, while the same words further forward
  // add nothing. The first match wins, before the permission case is looked at.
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

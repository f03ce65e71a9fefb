// What the operator reads on standard error when a command cannot run or
// fails: one sentence, "Error: " first (red on a colour terminal), saying what
// failed and, where the tool knows it, what to do next. The log file keeps
// the full line with its source location and context.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/pkg/errors/errors.hpp"

namespace kv::cli {

// The text as it is, on standard output or standard error, through the
// process's output.
void PrintOut(const std::string& text);
void PrintErr(const std::string& text);

// "Error: <sentence>" and a line feed on standard error, through the
// process's output.
void PrintError(const std::string& sentence);

// A usage error: the error line, the commands close to a mistyped one, and
// "See '<helpCommand>'."
void PrintUsageError(const Error& problem, const std::vector<std::string>& similar, const std::string& helpCommand);

// The message with the next step appended where a known cause ends it, such
// as "app directory does not exist: run `korvanta app create` first".
std::string WithNextStep(const std::string& message, const std::string& programName);

// For a command whose standard output is one JSON document: from here on,
// whatever the run writes to standard output (progress, the log's console
// lines, the programs it starts) goes to standard error instead, and only
// PrintJSON reaches the original standard output.
void ReserveStdoutForJSON();

// The document, indented, on the standard output ReserveStdoutForJSON kept
// (standard output itself when nothing was reserved).
void PrintJSON(const nlohmann::ordered_json& document);

}  // namespace kv::cli

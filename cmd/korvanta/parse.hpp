// Reading the process arguments against the command tree: which command
// runs, with which words, or which usage error to report.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cmd/korvanta/tree.hpp"
#include "internal/pkg/errors/errors.hpp"

namespace kv::cli {

struct Invocation {
  CLI::App* command = nullptr;  // what ran, or what the usage error is about
  // Its positional words; for `app compose`, every word after "compose".
  std::vector<std::string> words;
  bool help = false;                 // -h/--help was given
  std::optional<Error> usageError;   // the command line cannot run
  std::vector<std::string> similar;  // commands close to an unknown one
};

// The tool's flags are taken wherever they stand before "--" and, for
// `app compose`, before the word "compose"; the words after either are
// handed on unchanged.
Invocation ParseCommandLine(Tree& tree, const std::vector<std::string>& args);

// An "unknown command" usage error for a word given to command, with the
// commands close to it (edit distance of at most 2, or a prefix).
Invocation UnknownCommand(CLI::App* command, const std::string& word);

}  // namespace kv::cli

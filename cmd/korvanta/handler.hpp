// The handler every leaf command runs: log context, logger, host lock,
// service manager, operation, and the failure report.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/korvanta/leaves.hpp"
#include "internal/config/config.hpp"
#include "internal/pkg/copyright/identifier.hpp"

namespace kv::cli {

// What start-up fixed for the run.
struct RunContext {
  std::string programName;
  std::shared_ptr<copyright::HardwareIdentifier> identifier;
  const config::Config* config = nullptr;
  Flags flags;
  std::string commandLine;  // the arguments as given, for the host lock's record
  std::vector<std::string> args;  // the same, word by word, for the audit log
};

// Runs the leaf with its words. Returns 0 on success; a failure ends the
// process with status 1 (an interrupt with 128 + the signal).
int RunLeaf(const Leaf& leaf, const std::vector<std::string>& words, const RunContext& run);

}  // namespace kv::cli

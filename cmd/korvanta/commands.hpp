// The command tree, start-up and the per-command handler template.
#pragma once

#include <string>
#include <vector>

namespace kv::cli {

// Runs the tool for the process arguments and returns the exit status.
int Main(int argc, char** argv);

// Where the configuration is read from: "--config FILE" / "--config=FILE"
// among the arguments (not after "--" and not inside `app compose`), else
// configs/config.yaml.
std::string ConfigPathFromArgs(const std::vector<std::string>& args);

}  // namespace kv::cli

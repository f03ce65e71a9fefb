// Which configuration file a run reads, and the two commands that show and
// check it without changing anything.
#pragma once

#include <string>

#include "internal/config/config.hpp"

namespace kv::cli {

inline constexpr char kDefaultConfigPath[] = "configs/config.yaml";

// The configuration a command runs with. With no --config, configs/config.yaml
// is written with defaults when missing (the first run); a file that
// --config names must exist, be a file and be readable. Errors are sentences
// for the operator, naming the file.
[[nodiscard]] Result<config::Config> LoadConfiguration(const std::string& flagPath);

// The same for a command that only reads: a missing configs/config.yaml is
// not written, the defaults apply as they are. Such a command runs on
// read-only media and inside a bundle's own folder without adding to it.
[[nodiscard]] Result<config::Config> ReadConfiguration(const std::string& flagPath);

// `config view`: the effective configuration as YAML, passwords masked.
// Returns the exit status.
int ConfigView(const std::string& flagPath);

// `config validate`: each problem on its own line, or "configuration is
// valid". Returns the exit status.
int ConfigValidate(const std::string& flagPath);

}  // namespace kv::cli

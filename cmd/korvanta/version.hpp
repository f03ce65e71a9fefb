// What `korvanta --version` and `korvanta version` print.
#pragma once

#include <string>

namespace kv::cli {

// The tool's version, git commit, build date and target architecture, then
// the versions of the libraries linked in, one per line.
std::string VersionText(const std::string& programName);

}  // namespace kv::cli

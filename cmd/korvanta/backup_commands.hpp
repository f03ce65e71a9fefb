// The backup commands: what each runs through the service manager and how
// its result is shown.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cmd/korvanta/leaves.hpp"

namespace kv::cli {

std::map<std::vector<std::string>, Leaf> BackupLeaves();

// Asks before backup `name` replaces the databases, as uninstall asks: on a
// terminal, unless `yes`; scripts go ahead.
[[nodiscard]] Status ConfirmRestore(const std::string& name, bool yes);

}  // namespace kv::cli

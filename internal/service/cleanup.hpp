// The last step of an uninstall: the data and configuration folders go,
// with whatever the engine left mounted under them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/pkg/errors/errors.hpp"

namespace kv::service {

// Unmounts what is mounted under each folder (deepest first) and removes
// it; a folder that is not there is done. The root, a top-level folder and
// the system's own program folders are refused: the configuration names the
// folders, so a slip there must not reach these. Every folder is tried; the
// error lists each failure. `note` hears of a mount only detached lazily.
// The root, a top-level folder or a system program folder, however the
// path is written ("/var/lib/", "/usr/local/../local"): never removed.
[[nodiscard]] bool RefusedForRemoval(const std::string& dir);

[[nodiscard]] Status RemoveDataFolders(const std::vector<std::string>& dirs,
                                       const std::function<void(const std::string&)>& note);

}  // namespace kv::service

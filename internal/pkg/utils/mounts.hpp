// Mount points under a folder, and taking them down before the folder goes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/pkg/errors/errors.hpp"

namespace kv::utils {

// Mount points at or below root, deepest first (from /proc/self/mounts).
[[nodiscard]] Result<std::vector<std::string>> MountPointsUnder(const std::string& root);

// Unmounts every mount point at or below root, deepest first. A busy one is
// detached lazily as a last resort, and `note` is told so. Fails naming the
// mount points that could not be taken down.
[[nodiscard]] Status UnmountUnder(const std::string& root, const std::function<void(const std::string&)>& note);

}  // namespace kv::utils

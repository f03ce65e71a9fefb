// What the install would do to this host, told before it does it (the plan
// of `install --dry-run`), and the files whose contents tell whether it
// changed anything.
#pragma once

#include <string>
#include <vector>

#include "internal/config/config.hpp"

namespace kv::service {

// The install steps in order, each with what it would write or start.
std::string InstallPlanText(const config::Config& config, bool offline, const std::string& bundleDir);

// The files the install writes beside its programs (configuration, units,
// the profile), whose contents tell whether a re-run changed anything.
std::vector<std::string> GeneratedFiles(const config::Config& config);

}  // namespace kv::service

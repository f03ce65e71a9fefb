// What the install and uninstall flows would do to this host, told before
// they do it: the plan of `install --dry-run` and the list an uninstall asks
// the operator to confirm.
#pragma once

#include <string>
#include <vector>

#include "internal/config/config.hpp"

namespace kv::service {

// The install steps in order, each with what it would write or start.
std::string InstallPlanText(const config::Config& config, bool offline, const std::string& bundleDir);

// The folders an uninstall deletes, where the configuration put them.
std::vector<std::string> CleanupDirs(const config::Config& config);

// The files the install writes beside its programs (configuration, units,
// the profile), whose contents tell whether a re-run changed anything.
std::vector<std::string> GeneratedFiles(const config::Config& config);

// What of ours is on the host now and an uninstall would take off (programs,
// units, folders), one line each; empty when there is nothing.
std::vector<std::string> InstalledTargets(const config::Config& config);

}  // namespace kv::service

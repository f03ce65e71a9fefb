// What an install checks before it changes anything, so that a host that
// cannot take the installation is told every reason at once and keeps what it
// had, instead of ending half-installed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/pkg/utils/port_holder.hpp"

namespace kv::service {

// The host as the preflight sees it; a seam so the checks run without one.
struct HostFacts {
  std::function<bool()> isRoot;
  std::function<std::string()> machine;  // as uname -m reports it
  // Free bytes and the device of the file system holding path (its nearest
  // existing folder).
  std::function<std::optional<std::pair<std::uint64_t, std::uint64_t>>(const std::string&)> freeSpace;
  std::function<std::optional<utils::PortListener>(int)> portListener;
  std::function<bool()> cgroupsMounted;
  std::function<bool()> systemdPresent;
  std::function<bool(const std::string&)> programInstalled;  // found on PATH
  std::function<std::string()> workDir;
  std::function<std::string(const std::string&)> resolve;  // symbolic links followed as far as the path exists
  // The installed distribution package that owns each path, for those that
  // one owns.
  std::function<std::map<std::string, std::string>(const std::vector<std::string>&)> packageOwners;
};

HostFacts RealHost();

// Every problem found, one sentence each naming what to do; empty when the
// host is ready. Offline, bundleDir is the architecture folder beside the
// tool ("x86_64"), whose files must be there (bar those of programs already
// installed) and, when it has no manifest, match its SHA256SUMS. A file the install
// would write that an installed package owns is a problem unless force.
std::vector<std::string> Preflight(const config::Config& config, bool offline, const std::string& bundleDir,
                                   const HostFacts& host, bool force = false);

}  // namespace kv::service

// Which operating-system package manager the host has, and how to drive it.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kv::utils {

struct PackageManager {
  std::string Name;
  std::vector<std::string> Install;
  std::vector<std::string> Remove;
  std::vector<std::string> Update;
};

// apt-get, dnf, yum, pacman: the first found on PATH; apt-get when none is.
PackageManager DetectPackageManager();

// For each path that an installed package owns, that package's name, read
// from dpkg's file lists in infoDir (nothing on hosts without dpkg). Paths
// are compared as written.
std::map<std::string, std::string> PackageOwners(const std::vector<std::string>& paths,
                                                 const std::string& infoDir = "/var/lib/dpkg/info");

}  // namespace kv::utils

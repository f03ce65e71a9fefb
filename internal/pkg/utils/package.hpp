// Which operating-system package manager the host has, and how to drive it.
#pragma once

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

}  // namespace kv::utils

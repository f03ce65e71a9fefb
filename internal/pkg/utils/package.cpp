#include "internal/pkg/utils/package.hpp"

#include "internal/pkg/utils/system.hpp"

namespace kv::utils {

PackageManager DetectPackageManager() {
  static const PackageManager kManagers[] = {
      {"apt-get", {"install", "-y"}, {"remove", "-y"}, {"update"}},
      {"dnf", {"install", "-y"}, {"remove", "-y"}, {"update", "-y"}},
      {"yum", {"install", "-y"}, {"remove", "-y"}, {"update", "-y"}},
      {"pacman", {"-S", "--noconfirm"}, {"-R", "--noconfirm"}, {"-Syu", "--noconfirm"}},
  };
  for (const auto& pm : kManagers) {
    if (!lookPath(pm.Name).empty()) return pm;
  }
  // Without any, apt-get all the same: its commands then fail to start with
  // a clear "not found".
  return kManagers[0];
}

}  // namespace kv::utils

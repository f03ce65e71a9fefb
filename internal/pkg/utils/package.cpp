/*
 * Picks a package manager by looking for its program on PATH, and finds which packages own given
 * paths by scanning dpkg's .list files, one path per line.
 */
#include "internal/pkg/utils/package.hpp"

#include <filesystem>
#include <fstream>
#include <set>

#include "internal/pkg/utils/process.hpp"

namespace kv::utils {

PackageManager DetectPackageManager() {
  static const PackageManager kManagers[] = {
      {"apt-get", {"install", "-y"}, {"remove", "-y"}, {"update"}},
      {"dnf", {"install", "-y"}, {"remove", "-y"}, {"update", "-y"}},
      {"yum", {"install", "-y"}, {"remove", "-y"}, {"update", "-y"}},
      {"pacman", {"-S", "--noconfirm"}, {"-R", "--noconfirm"}, {"-Syu", "--noconfirm"}},
  };
  // Table order is preference: a host with both dnf and yum gets dnf.
  for (const auto& pm : kManagers) {
    if (!LookPath(pm.Name).empty()) return pm;
  }
  // Without any, apt-get all the same: its commands then fail to start with
  // a clear "not found".
  return kManagers[0];
}

std::map<std::string, std::string> PackageOwners(const std::vector<std::string>& paths, const std::string& infoDir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> owners;
  const std::set<std::string> wanted(paths.begin(), paths.end());
  std::error_code ec;
  // A missing folder sets ec, which ends the loop before it starts and leaves the map empty.
  for (fs::directory_iterator it(infoDir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".list") continue;
    std::string package = it->path().stem().string();
    package = package.substr(0, package.find(':'));  // "libfoo:amd64"
    std::ifstream list(it->path());
    // emplace keeps the first owner read, so a path listed by several packages gets just one of
    // them, in whatever order the folder is walked.
    for (std::string line; std::getline(list, line);)
      if (wanted.count(line) != 0) owners.emplace(line, package);
  }
  return owners;
}

}  // namespace kv::utils

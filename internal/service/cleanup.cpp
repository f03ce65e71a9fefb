#include "internal/service/cleanup.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/printf.h>

#include "internal/pkg/utils/mounts.hpp"

namespace kv::service {
namespace fs = std::filesystem;

bool RefusedForRemoval(const std::string& dir) {
  static const char* const kSystem[] = {"/usr/local", "/usr/bin", "/usr/sbin", "/usr/lib",
                                        "/usr/share", "/var/lib", "/var/log",  "/etc/systemd"};
  fs::path p = fs::path(dir).lexically_normal();
  // "/var/lib/" normalises to "/var/lib/": its last element is empty.
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  if (!p.is_absolute()) return true;
  if (std::distance(p.begin(), p.end()) < 3) return true;  // "/", "/x"
  return std::find(std::begin(kSystem), std::end(kSystem), p.string()) != std::end(kSystem);
}

Status RemoveDataFolders(const std::vector<std::string>& dirs, const std::function<void(const std::string&)>& note) {
  std::vector<std::string> messages;
  for (const std::string& dir : dirs) {
    if (RefusedForRemoval(dir)) {
      messages.push_back(fmt::sprintf("Failed to remove %s: refusing to remove a system folder", dir));
      continue;
    }
    // The engine mounts its data root onto itself where the root's
    // propagation is private, and leaves that behind when it stops.
    auto unmounted = utils::UnmountUnder(dir, note);
    if (!unmounted)
      messages.push_back(fmt::sprintf("Failed to unmount under %s: %s", dir, unmounted.error().message()));
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      messages.push_back(fmt::sprintf("Failed to remove %s: %s", dir, ec.message()));
    }
  }
  if (messages.empty()) return {};
  std::string joined;
  for (const auto& m : messages) joined += (joined.empty() ? "" : "; ") + m;
  return failf("cleanup errors: %s", joined);
}

}  // namespace kv::service

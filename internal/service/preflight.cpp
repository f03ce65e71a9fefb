#include "internal/service/preflight.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/config/config_checks.hpp"
#include "internal/pkg/utils/digest.hpp"
#include "internal/pkg/utils/package.hpp"
#include "internal/service/footprint.hpp"
#include "internal/pkg/utils/system.hpp"

namespace kv::service {
namespace {

namespace fs = std::filesystem;

std::string gib(std::uint64_t bytes) { return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / (1ull << 30)); }

std::uint64_t sizeOf(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// The bundle's own files, bar those of programs that are already installed.
std::vector<std::pair<std::string, std::string>> neededFiles(const config::Config& c, const HostFacts& host) {
  std::vector<std::pair<std::string, std::string>> files;  // file, program
  const std::pair<std::string, std::string> all[] = {
      {c.DockerArchiveName(), "docker"}, {"docker-compose", "docker-compose"}, {"registry", "registry"}, {"jq", "jq"}};
  for (const auto& f : all)
    if (!host.programInstalled(f.second)) files.push_back(f);
  return files;
}

void checkBundle(const config::Config& c, const std::string& dir, const HostFacts& host,
                 std::vector<std::string>& problems) {
  for (const auto& [file, program] : neededFiles(c, host)) {
    const fs::path p = fs::path(dir) / file;
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) problems.push_back(fmt::format("{} is missing from the bundle", p.string()));
  }
  const fs::path sums = fs::path(dir) / utils::kSha256SumsFile;
  for (const auto& [name, digest] : utils::ReadSha256Sums(sums.string())) {
    const fs::path p = fs::path(dir) / name;
    auto got = utils::Sha256File(p.string());
    if (!got) {
      problems.push_back(fmt::format("{} is listed in {} but cannot be read", p.string(), sums.string()));
    } else if (*got != digest) {
      problems.push_back(
          fmt::format("{} does not match {}: the bundle is damaged, copy it again", p.string(), sums.string()));
    }
  }
}

// Space for the images (the engine's copy and the registry's) and the
// programs, summed per file system.
void checkSpace(const config::Config& c, const std::string& dir, const HostFacts& host,
                std::vector<std::string>& problems) {
  std::uint64_t images = 0;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(dir) / c.Download.ImagesPath, ec), end; !ec && it != end; it.increment(ec))
    images += sizeOf(it->path());
  std::uint64_t programs = 0;
  for (const auto& [file, program] : neededFiles(c, host)) programs += sizeOf(fs::path(dir) / file);
  struct Need {
    std::string path;
    std::uint64_t bytes;
  };
  const Need needs[] = {{c.Docker.DataRoot, images}, {c.Registry.DataPath, images}, {c.Docker.BinRoot, programs * 3}};
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> byDevice;  // device -> free, needed
  std::map<std::uint64_t, std::string> named;
  for (const Need& n : needs) {
    auto space = host.freeSpace(n.path);
    if (!space) continue;
    auto& entry = byDevice[space->second];
    entry.first = space->first;
    entry.second += n.bytes;
    named.emplace(space->second, n.path);
  }
  for (const auto& [device, entry] : byDevice) {
    if (entry.first >= entry.second) continue;
    problems.push_back(
        fmt::format("not enough free space for {}: {} free, {} needed; free some space or point the "
                    "data folders elsewhere in configs/config.yaml",
                    named[device], gib(entry.first), gib(entry.second)));
  }
}

// Files of the distribution's packages are the package manager's: the
// install does not write over them unless told to (it then keeps the
// original beside, and the uninstall puts it back).
void checkPackageFiles(const config::Config& c, const HostFacts& host, bool force,
                       std::vector<std::string>& problems) {
  if (force || !host.packageOwners) return;
  std::vector<std::string> paths;
  for (const char* step : {"Installing Docker", "Installing Registry", "Installing Docker Compose"})
    for (const auto& f : StepFootprint(c, step).files)
      if (f.size() < 4 || f.substr(f.size() - 4) != ".bak") paths.push_back(f);
  for (const auto& [path, package] : host.packageOwners(paths))
    problems.push_back(fmt::format("{} belongs to the installed package {}: korvanta would overwrite it; remove the "
                                   "package, change the configured folder, or install --force (the original is kept "
                                   "and put back by uninstall)",
                                   path, package));
}

}  // namespace

std::vector<std::string> Preflight(const config::Config& c, bool offline, const std::string& bundleDir,
                                   const HostFacts& host, bool force) {
  std::vector<std::string> problems;
  if (host.resolve) {
    for (auto& p : config::FolderProblems(c, host.workDir ? host.workDir() : "", host.resolve))
      problems.push_back(p + " (configs/config.yaml)");
  }
  checkPackageFiles(c, host, force, problems);
  if (!host.isRoot()) problems.push_back("not running as root: run korvanta as root (for example with sudo)");
  if (const std::string m = host.machine(); m != config::kArchFolder) {
    problems.push_back(
        fmt::format("this korvanta is built for {} but the host is {}: use the {} build", config::kArchFolder, m, m));
  }
  if (offline) {
    checkBundle(c, bundleDir, host, problems);
    checkSpace(c, bundleDir, host, problems);
  }
  const int port = static_cast<int>(c.Registry.Port);
  if (auto listener = host.portListener(port)) {
    const std::string ours = c.Registry.BinPath + "/registry";
    // A replaced binary reads "<path> (deleted)" until the service restarts.
    if (listener->executable.rfind(ours, 0) != 0) {
      problems.push_back(fmt::format("registry port {} is already in use by {}: stop it or set registry.port", port,
                                     listener->describe()));
    }
  }
  if (!host.cgroupsMounted()) problems.push_back("no cgroup file system is mounted: the engine cannot run containers");
  if (!host.systemdPresent()) {
    problems.push_back("systemctl not found: the engine and the registry run as systemd services");
  }
  return problems;
}

HostFacts RealHost() {
  HostFacts h;
  h.isRoot = [] { return utils::IsRoot(); };
  h.machine = [] {
    struct utsname u {};
    return ::uname(&u) == 0 ? std::string(u.machine) : std::string();
  };
  h.freeSpace = [](const std::string& path) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
    fs::path p = path;
    std::error_code ec;
    while (!p.empty() && !fs::exists(p, ec)) p = p.parent_path();
    struct statvfs v {};
    struct stat st {};
    if (p.empty() || ::statvfs(p.c_str(), &v) != 0 || ::stat(p.c_str(), &st) != 0) return std::nullopt;
    return std::pair{static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize, static_cast<std::uint64_t>(st.st_dev)};
  };
  h.portListener = [](int port) -> std::optional<utils::PortListener> {
    if (utils::CheckPortAvailable(port)) return std::nullopt;
    if (auto l = utils::PortListenerOf(port)) return l;
    return utils::PortListener{0, "an unknown program", ""};
  };
  h.cgroupsMounted = [] {
    std::ifstream mounts("/proc/self/mounts");
    for (std::string dev, dir, type, rest; mounts >> dev >> dir >> type && std::getline(mounts, rest);)
      if (type == "cgroup2" || type == "cgroup") return true;
    return false;
  };
  h.systemdPresent = [] { return !utils::lookPath("systemctl").empty(); };
  h.workDir = [] {
    std::error_code ec;
    return fs::current_path(ec).string();
  };
  h.resolve = config::ResolveExisting;
  h.packageOwners = [](const std::vector<std::string>& paths) { return utils::PackageOwners(paths); };
  h.programInstalled = [](const std::string& name) { return !utils::lookPath(name).empty(); };
  return h;
}

}  // namespace kv::service

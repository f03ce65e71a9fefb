#include "internal/service/preflight.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/config/config_checks.hpp"
#include "internal/core/bundle_manifest.hpp"
#include "internal/core/images_offline.hpp"
#include "internal/pkg/registry/archive.hpp"
#include "internal/pkg/utils/digest.hpp"
#include "internal/pkg/utils/package.hpp"
#include "internal/pkg/utils/port_holder.hpp"
#include "internal/pkg/utils/process.hpp"
#include "internal/service/footprint.hpp"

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
  // A bundle with a manifest is checked against it, signature and all, by
  // the bundle verification; SHA256SUMS is then only a copy for people.
  std::error_code ec;
  if (fs::exists(fs::path(dir) / core::kManifestFile, ec)) return;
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

std::string amount(std::uint64_t bytes) {
  if (bytes >= (1ull << 30)) return gib(bytes);
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1ull << 20));
}

// What the registry holds once the images are in: every blob of every
// archive as a file, unpacked from a compressed archive, with its links and
// folders. Not the archives' sizes: a compressed archive holds less than it
// unpacks to, and a registry left without space mid-commit keeps a broken
// blob. An archive that cannot be read counts as its size; the load names it.
std::uint64_t imageBytes(const fs::path& imagesDir) {
  constexpr std::uint64_t kPerFile = 64 << 10;  // a blob's links, folders and upload records
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(imagesDir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory() && !core::IsImageFolder(it->path().string())) continue;
    auto archive = registry::ImageArchive::Open(it->path().string());
    if (!archive) {
      total += sizeOf(it->path());
      continue;
    }
    const auto t = archive->totals();
    total += std::max<std::uint64_t>(sizeOf(it->path()), t.bytes) + t.files * kPerFile;
  }
  return total;
}

// Space for the images (the registry's copy, and the engine's once the
// application runs) and the programs, summed per file system.
void checkSpace(const config::Config& c, const std::string& dir, const HostFacts& host,
                std::vector<std::string>& problems) {
  const std::uint64_t images = imageBytes(fs::path(dir) / c.Download.ImagesPath);
  std::uint64_t programs = 0;
  for (const auto& [file, program] : neededFiles(c, host)) programs += sizeOf(fs::path(dir) / file);
  struct Need {
    std::string path, key;
    std::uint64_t bytes;
  };
  const Need needs[] = {{c.Docker.DataRoot, "docker.data_root", images},
                        {c.Registry.DataPath, "registry.data_path", images},
                        {c.Docker.BinRoot, "docker.bin_root", programs * 3}};
  struct Device {
    std::uint64_t free = 0, needed = 0;
    std::vector<std::string> named;
  };
  std::map<std::uint64_t, Device> byDevice;
  for (const Need& n : needs) {
    auto space = host.freeSpace(n.path);
    if (!space) continue;
    Device& d = byDevice[space->second];
    d.free = space->first;
    d.needed += n.bytes;
    d.named.push_back(fmt::format("{} ({})", n.path, n.key));
  }
  for (const auto& [device, d] : byDevice) {
    if (d.free >= d.needed) continue;
    problems.push_back(
        fmt::format("not enough free space for {}: {} free, {} needed; free some space or point the "
                    "data folders elsewhere in configs/config.yaml",
                    fmt::join(d.named, " and "), amount(d.free), amount(d.needed)));
  }
}

// Files of the distribution's packages are the package manager's: the
// install does not write over them unless told to (it then keeps the
// original beside, and the uninstall puts it back).
void checkPackageFiles(const config::Config& c, const HostFacts& host, bool force, std::vector<std::string>& problems) {
  if (force || !host.packageOwners) return;
  std::vector<std::string> paths;
  for (const char* step : {"Installing Docker", "Installing Registry", "Installing Docker Compose"})
    for (const auto& f : StepFootprint(c, step).files)
      if (f.size() < 4 || f.substr(f.size() - 4) != ".bak") paths.push_back(f);
  for (const auto& [path, package] : host.packageOwners(paths))
    problems.push_back(
        fmt::format("{} belongs to the installed package {}: korvanta would overwrite it; remove the "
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
  h.systemdPresent = [] { return !utils::LookPath("systemctl").empty(); };
  h.workDir = [] {
    std::error_code ec;
    return fs::current_path(ec).string();
  };
  h.resolve = config::ResolveExisting;
  h.packageOwners = [](const std::vector<std::string>& paths) { return utils::PackageOwners(paths); };
  h.programInstalled = [](const std::string& name) { return !utils::LookPath(name).empty(); };
  return h;
}

}  // namespace kv::service

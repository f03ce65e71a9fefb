#include "internal/service/footprint.hpp"

#include <filesystem>

#include "internal/core/docker.hpp"
#include "internal/service/platform_upgrade.hpp"

namespace kv::service {

bool Present(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

namespace {

constexpr const char* kComposePath = "/usr/local/bin/docker-compose";

const char* const kJQCandidates[] = {"/usr/local/bin/jq", "/usr/bin/jq", "/bin/jq"};

// Where an upgrade keeps the program it replaces until the new one works:
// gone again after it, but left by one that was cut short.
std::string previous(const std::string& component) { return std::string(kPreviousFolder) + "/" + component; }

void addPrevious(Footprint& f, const std::string& component, const std::vector<std::string>& files) {
  f.folders.insert(f.folders.begin(), {{kPreviousFolder, ""}, {previous(component), ""}});
  for (const auto& file : files) f.files.push_back(previous(component) + "/" + file);
}

Footprint engine(const config::Config& c) {
  Footprint f;
  for (const auto& p : core::EnginePrograms()) {
    f.files.push_back(c.Docker.BinRoot + "/" + p);
    f.files.push_back(c.Docker.BinRoot + "/" + p + ".bak");  // kept by an online re-install
  }
  f.files.push_back(c.DaemonConfigPath());
  f.files.push_back(c.DockerUnitPath());
  f.folders = {{c.Docker.BinRoot, ""}, {c.Docker.ConfigPath, kConfigFolder}, {c.Docker.DataRoot, kEngineData}};
  // What the engine writes into its own configuration folder on its first
  // start is recorded as the tool's, unless it was there before: the
  // uninstall then takes it even from a folder that stays, and puts nothing
  // back in its place. A folder the engine makes for it goes once empty.
  if (c.Docker.ConfigPath != core::kEngineConfigDir) f.folders.push_back({core::kEngineConfigDir, ""});
  for (const auto& own : core::EngineConfigFiles()) f.files.push_back(std::string(core::kEngineConfigDir) + "/" + own);
  std::vector<std::string> kept = core::EnginePrograms();
  kept.insert(kept.end(), {"daemon.json", "docker.service", "complete", "application-was-running"});
  addPrevious(f, "docker", kept);
  return f;
}

Footprint registry(const config::Config& c) {
  Footprint f;
  f.files = {c.Registry.BinPath + "/registry", c.Registry.ConfigPath + "/config.yml", c.Registry.ServicePath};
  f.folders = {{c.Registry.BinPath, ""}, {c.Registry.ConfigPath, kConfigFolder}, {c.Registry.DataPath, kRegistryData}};
  addPrevious(f, "registry", {"registry"});
  return f;
}

}  // namespace

Footprint StepFootprint(const config::Config& c, const std::string& step) {
  if (step == "Installing Docker") return engine(c);
  if (step == "Installing Registry") return registry(c);
  if (step == "Installing Docker Compose") {
    Footprint f{{kComposePath}, {{"/usr/local/bin", ""}}, false};
    addPrevious(f, "docker-compose", {"docker-compose"});
    return f;
  }
  if (step == "Installing Jq") {
    Footprint f{{std::begin(kJQCandidates), std::end(kJQCandidates)}, {}, false};
    addPrevious(f, "jq", {"jq"});
    return f;
  }
  if (step == "Configure Env") return {{"/etc/profile.bak"}, {}, true};
  return {};
}

const std::vector<std::string>& EngineDataLayout() {
  static const std::vector<std::string> layout = {
      "buildkit", "containerd", "containers", "engine-id", "image",   "network",  "overlay2",       "plugins",
      "runtimes", "swarm",      "tmp",        "trust",     "volumes", "vfs",      "fuse-overlayfs", "btrfs",
      "zfs",      "aufs",       "devicemapper"};
  return layout;
}

const std::vector<std::string>& RegistryDataLayout() {
  static const std::vector<std::string> layout = {"docker"};
  return layout;
}

std::vector<std::string> KnownPrograms(const config::Config& c) {
  std::vector<std::string> programs;
  for (const auto& p : core::EnginePrograms()) programs.push_back(c.Docker.BinRoot + "/" + p);
  programs.push_back(c.Registry.BinPath + "/registry");
  programs.emplace_back(kComposePath);
  programs.emplace_back("/usr/local/bin/jq");
  return programs;
}

std::vector<std::string> KnownGeneratedFiles(const config::Config& c) {
  return {c.DaemonConfigPath(), c.DockerUnitPath(), c.Registry.ConfigPath + "/config.yml", c.Registry.ServicePath};
}

}  // namespace kv::service

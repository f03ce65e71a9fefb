#include "internal/service/footprint.hpp"

#include <filesystem>

namespace kv::service {

bool Present(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

namespace {

constexpr const char* kComposePath = "/usr/local/bin/docker-compose";

// The engine archive's programs, old and new names.
const char* const kEnginePrograms[] = {
    "docker", "dockerd", "docker-containerd", "docker-containerd-ctr", "docker-containerd-shim", "containerd",
    "containerd-shim-runc-v2", "runc", "ctr", "docker-init", "docker-proxy", "docker-runc"};

const char* const kJQCandidates[] = {"/usr/local/bin/jq", "/usr/bin/jq", "/bin/jq"};

Footprint engine(const config::Config& c) {
  Footprint f;
  for (const char* p : kEnginePrograms) {
    f.files.push_back(c.Docker.BinRoot + "/" + p);
    f.files.push_back(c.Docker.BinRoot + "/" + p + ".bak");  // kept by an online re-install
  }
  f.files.push_back(c.DaemonConfigPath());
  f.files.push_back(c.DockerUnitPath());
  f.folders = {{c.Docker.BinRoot, ""}, {c.Docker.ConfigPath, kConfigFolder}, {c.Docker.DataRoot, kEngineData}};
  return f;
}

Footprint registry(const config::Config& c) {
  Footprint f;
  f.files = {c.Registry.BinPath + "/registry", c.Registry.ConfigPath + "/config.yml", c.Registry.ServicePath};
  f.folders = {{c.Registry.BinPath, ""}, {c.Registry.ConfigPath, kConfigFolder}, {c.Registry.DataPath, kRegistryData}};
  return f;
}

}  // namespace

Footprint StepFootprint(const config::Config& c, const std::string& step) {
  if (step == "Installing Docker") return engine(c);
  if (step == "Installing Registry") return registry(c);
  if (step == "Installing Docker Compose") return {{kComposePath}, {{"/usr/local/bin", ""}}, false};
  if (step == "Installing Jq") return {{std::begin(kJQCandidates), std::end(kJQCandidates)}, {}, false};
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
  for (const char* p : kEnginePrograms) programs.push_back(c.Docker.BinRoot + "/" + p);
  programs.push_back(c.Registry.BinPath + "/registry");
  programs.emplace_back(kComposePath);
  programs.emplace_back("/usr/local/bin/jq");
  return programs;
}

std::vector<std::string> KnownGeneratedFiles(const config::Config& c) {
  return {c.DaemonConfigPath(), c.DockerUnitPath(), c.Registry.ConfigPath + "/config.yml", c.Registry.ServicePath};
}

}  // namespace kv::service

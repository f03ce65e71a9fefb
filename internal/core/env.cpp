#include "internal/core/env.hpp"
#include "internal/pkg/utils/files.hpp"

namespace kv::core {
namespace {

constexpr const char* kProfile = "/etc/profile";
constexpr const char* kProfileBackup = "/etc/profile.bak";
constexpr const char* kMarker = "DOCKER_HOME";

}  // namespace

std::string appendEnvBlock(const std::string& profile, const config::Config& config) {
  std::string out = profile;
  // Without this the comment would follow the last line directly instead of
  // an empty line.
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += "\n# Docker environment variables\n";
  out += "export DOCKER_HOME=" + config.Docker.BinRoot + "\n";
  out += "export DOCKER_REGISTRY=" + config.Registry.BinPath + "\n";
  out += "export DOCKER_COMPOSE=/usr/local/bin\n";
  out += "export JQ=/usr/local/bin\n";
  out += "export PATH=$DOCKER_HOME:$DOCKER_REGISTRY:$DOCKER_COMPOSE:$JQ:$PATH\n";
  return out;
}

std::optional<std::string> removeEnvBlock(const std::string& profile, const config::Config& config) {
  const std::string block = appendEnvBlock("", config);  // "\n# Docker ...\n...PATH...\n"
  const auto at = profile.find(block);
  if (at == std::string::npos) return std::nullopt;
  std::string out = profile;
  out.erase(at, block.size());
  return out;
}

EnvManager::EnvManager(const config::Config& config, std::shared_ptr<logger::Logger> logger,
                       utils::ProcessRunner& runner)
    : config_(config), logger_(std::move(logger)), runner_(runner) {}

Status EnvManager::ConfigureEnvVariables() {
  logger_->Info("Configuring Docker environment variables...");
  auto profile = utils::ReadFile(kProfile);
  if (!profile) return failf("failed to read /etc/profile: %s", profile.error().message());
  if (profile->find(kMarker) != std::string::npos) {
    logger_->Info("Docker environment variables already configured");
    return {};
  }
  if (auto s = utils::WriteFileAtomic(kProfileBackup, *profile, 0644); !s) {
    return failf("failed to create backup of /etc/profile: %s", s.error().message());
  }
  // The whole new profile replaces the old one by a rename, so a crash never
  // leaves a login script that ends half-way through an export. Its mode
  // stays what it was.
  if (auto s = utils::WriteFileAtomic(kProfile, appendEnvBlock(*profile, config_), 0644, /*keepMode=*/true); !s) {
    return failf("failed to write environment variable to /etc/profile: %s", s.error().message());
  }
  logger_->Info("Docker environment variables configured successfully");

  // source is a shell built-in, so this normally cannot start; the operator
  // is told to do it, and our own environment is never changed by it.
  utils::Command source{.program = "source",
                        .args = {kProfile},
                        .stdoutMode = utils::Output::Discard,
                        .stderrMode = utils::Output::Discard};
  if (!utils::RunChecked(runner_, source)) {
    logger_->Warn("Failed to source /etc/profile, please run 'source /etc/profile' manually");
  }
  return {};
}

Status EnvManager::RemoveEnvVariables() {
  auto profile = utils::ReadFile(kProfile);
  if (!profile) return failf("failed to read /etc/profile: %s", profile.error().message());
  auto without = removeEnvBlock(*profile, config_);
  if (!without) {
    if (profile->find(kMarker) == std::string::npos) return {};
    return fail("the Docker block in /etc/profile was changed since korvanta wrote it; left as it is");
  }
  KV_TRY_WRAP(utils::WriteFileAtomic(kProfile, *without, 0644, /*keepMode=*/true), "failed to write /etc/profile");
  logger_->Info("Docker environment variables removed from /etc/profile");
  return {};
}

}  // namespace kv::core

// docker-compose on the host: the executable put in place and taken off again.
// The application operations live in compose_app.cpp.
#include "internal/core/compose.hpp"

#include "internal/core/program.hpp"

namespace kv::core {
namespace {

// Removal looks only at this path, while InstallCompose searches by program name, so a
// docker-compose found elsewhere is enough to skip the install.
constexpr const char* kComposePath = "/usr/local/bin/docker-compose";

}  // namespace

// The configuration and the runner are held by reference, so both must outlive this object. The
// verified files start as null and stay so until UseVerifiedFiles is called.
ComposeManager::ComposeManager(const config::Config& config, std::shared_ptr<logger::Logger> logger,
                               utils::ProcessRunner& runner)
    : config_(config), logger_(std::move(logger)), runner_(runner) {}

Status ComposeManager::InstallCompose(bool offline) {
  if (!utils::LookPath("docker-compose").empty()) {
    logger_->Info("Docker Compose is already installed");
    return {};
  }
  return offline ? installComposeOffline() : installComposeOnline();
}

// UseVerifiedFiles has to come before this call, since the installer is built here with whatever
// verified_ holds then. KV_TRY returns on failure, so the success line is logged only after a
// completed install.
Status ComposeManager::installComposeOffline() {
  logger_->Info("Installing Docker Compose in offline mode...");
  KV_TRY(ProgramInstaller(config_, logger_, verified_).Install(kComposeBinary, kComposePath, true));
  logger_->Info("Docker Compose installed successfully in offline mode");
  return {};
}

Status ComposeManager::installComposeOnline() {
  logger_->Info("Installing Docker Compose in online mode...");
  KV_TRY(ProgramInstaller(config_, logger_, verified_).Install(kComposeBinary, kComposePath, false));
  logger_->Info("Docker Compose installed successfully in online mode");
  return {};
}

Status ComposeManager::UninstallCompose(const std::function<bool(const std::string&)>& may) {
  logger_->Info("Uninstalling Docker Compose...");
  // An empty `may` converts to false, so a caller that passes nothing gets RemoveAny as its
  // policy.
  KV_TRY(ProgramInstaller(config_, logger_, verified_).Remove(kComposePath, may ? may : RemovalPolicy(RemoveAny)));
  logger_->Info("Docker Compose uninstalled successfully");
  return {};
}

}  // namespace kv::core

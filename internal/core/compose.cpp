// docker-compose on the host: the executable put in place and taken off again.
// The application operations live in compose_app.cpp.
#include "internal/core/compose.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/core/docker.hpp"
#include "internal/pkg/downloader/downloader.hpp"

namespace kv::core {
namespace {

constexpr const char* kComposePath = "/usr/local/bin/docker-compose";

}  // namespace

ComposeManager::ComposeManager(const config::Config& config, std::shared_ptr<logger::Logger> logger,
                               utils::ProcessRunner& runner)
    : config_(config), logger_(std::move(logger)), runner_(runner) {}

Status ComposeManager::InstallCompose(bool offline) {
  if (!utils::lookPath("docker-compose").empty()) {
    logger_->Info("Docker Compose is already installed");
    return {};
  }
  return offline ? installComposeOffline() : installComposeOnline();
}

Status ComposeManager::installComposeOffline() {
  logger_->Info("Installing Docker Compose in offline mode...");
  const std::string source = getArchDir() + "/docker-compose";
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) return failf("docker-compose binary not found at %s", source);
  // Written beside the target and renamed over it, executable before it
  // appears: a running docker-compose is replaced, never written into.
  if (auto s = utils::CopyFileAtomic(source, kComposePath, 0755); !s) {
    return failf("failed to copy docker-compose binary: %s", s.error().message());
  }
  logger_->Info("Docker Compose installed successfully in offline mode");
  return {};
}

Status ComposeManager::installComposeOnline() {
  logger_->Info("Installing Docker Compose in online mode...");
  const std::string url = mirrorURL(config_, getArchDir(), "docker-compose");
  logger_->Info("Downloading Docker Compose binary from " + url);
  KV_ASSIGN_OR_RETURN(const std::string digest, expectedDigest(config_, getArchDir() + "/docker-compose"));
  // The target is the install path itself, so an interrupted download
  // resumes on the next run; the downloader only puts a checked file there.
  auto dl = downloader::NewDownloader(url, kComposePath,
                                      {downloader::WithConcurrency(5), downloader::WithChunkSize(5242880),
                                       downloader::WithRetries(3), downloader::WithExpectedHash(digest)});
  if (!dl) return failf("failed to create downloader: %s", dl.error().message());
  logger_->Info("Starting multi-threaded download of Docker Compose binary");
  if (auto s = (*dl)->Download(); !s) return failf("failed to download docker-compose: %s", s.error().message());
  if (::chmod(kComposePath, 0755) != 0) return failf("failed to set permissions: %s", errnoText(errno));
  logger_->Info("Docker Compose installed successfully in online mode");
  return {};
}

Status ComposeManager::UninstallCompose() {
  logger_->Info("Uninstalling Docker Compose...");
  if (::unlink(kComposePath) != 0 && errno != ENOENT) {
    const int err = errno;
    logger_->Warn(fmt::sprintf("Failed to remove docker compose binary:  %s: %s", kComposePath, errnoText(err)));
  }
  logger_->Info("Docker Compose uninstalled successfully");
  return {};
}

}  // namespace kv::core

#include "internal/core/jq.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/core/docker.hpp"
#include "internal/pkg/downloader/downloader.hpp"
#include "internal/pkg/utils/strings.hpp"

namespace kv::core {
namespace {

std::string parentDir(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// Whether a new file can be made in dir, tried for real: the mode bits say
// nothing about read-only mounts.
bool folderTakesFiles(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const std::string probe = dir + "/.write_test";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

}  // namespace

JQManager::JQManager(const config::Config& config, std::shared_ptr<logger::Logger> logger, utils::ProcessRunner& runner)
    : config_(config), logger_(std::move(logger)), runner_(runner) {}

Status JQManager::InstallJQ(bool offline) {
  if (const std::string found = utils::lookPath("jq"); !found.empty()) {
    logger_->Info("jq is already installed at " + found);
    return {};
  }
  const std::string installPath = determineInstallPath();
  return offline ? installJQOffline(installPath) : installJQOnline(installPath);
}

std::string JQManager::determineInstallPath() const {
  for (const char* candidate : {"/usr/local/bin/jq", "/usr/bin/jq", "/bin/jq"}) {
    if (folderTakesFiles(parentDir(candidate))) return candidate;
  }
  return "/usr/local/bin/jq";
}

Status JQManager::installJQOffline(const std::string& installPath) {
  logger_->Info("Installing jq in offline mode...");
  const std::string dir = parentDir(installPath);
  if (auto s = makeDirs(dir, 0755); !s) {
    return failf("failed to create installation directory %s: %s", dir, s.error().message());
  }
  const std::string source = getArchDir() + "/jq";
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) return failf("jq binary not found at %s", source);
  // Beside the target and renamed over it, executable before it appears.
  if (auto s = utils::CopyFileAtomic(source, installPath, 0755); !s) {
    return failf("failed to copy jq binary: %s", s.error().message());
  }
  logger_->Info("jq installed successfully in offline mode at " + installPath);
  return {};
}

Status JQManager::installJQOnline(const std::string& installPath) {
  logger_->Info("Installing jq in online mode...");
  const std::string dir = parentDir(installPath);
  if (auto s = makeDirs(dir, 0755); !s) {
    return failf("failed to create installation directory %s: %s", dir, s.error().message());
  }
  const std::string url = mirrorURL(config_, getArchDir(), "jq");
  logger_->Info("Downloading jq binary from " + url);
  KV_ASSIGN_OR_RETURN(const std::string digest, expectedDigest(config_, getArchDir() + "/jq"));
  auto dl = downloader::NewDownloader(url, installPath,
                                      {downloader::WithConcurrency(5), downloader::WithChunkSize(5242880),
                                       downloader::WithRetries(3), downloader::WithExpectedHash(digest)});
  if (!dl) return failf("failed to create downloader: %s", dl.error().message());
  logger_->Info("Starting multi-threaded download of jq binary");
  if (auto s = (*dl)->Download(); !s) return failf("failed to download jq: %s", s.error().message());
  if (::chmod(installPath.c_str(), 0755) != 0) return failf("failed to set permissions: %s", errnoText(errno));
  logger_->Info("jq installed successfully in online mode at " + installPath);
  return {};
}

Status JQManager::UninstallJQ() {
  logger_->Info("Uninstalling jq...");
  utils::Command which{
      .program = "which", .args = {"jq"}, .stdoutMode = utils::Output::Capture, .stderrMode = utils::Output::Discard};
  auto r = runner_.run(which);
  if (!r || !r->ok()) {
    logger_->Info("jq is not installed, skipping uninstall");
    return {};
  }
  const std::string path = utils::TrimSpace(r->out);
  if (path.empty()) return {};
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return failf("failed to remove jq binary: %s", errnoText(errno));
  }
  logger_->Info("jq uninstalled successfully");
  return {};
}

}  // namespace kv::core

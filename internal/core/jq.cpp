/*
 * Installs jq into the first system folder that accepts a new file, and removes the jq found on
 * PATH. The offline and online installs differ only in the flag given to ProgramInstaller, which
 * does the work on the file; this code chooses the path and decides whether there is anything to
 * do.
 */
#include "internal/core/jq.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/core/docker.hpp"
#include "internal/core/program.hpp"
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
  // O_NOFOLLOW makes the open fail when the probe's name is already a link, so the link's target
  // is not truncated and the folder counts as one that takes no files.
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
  if (const std::string found = utils::LookPath("jq"); !found.empty()) {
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
  // No folder passed the probe, yet a path is still returned: callers need not handle an empty
  // one, and the outcome is left to Install.
  return "/usr/local/bin/jq";
}

Status JQManager::installJQOffline(const std::string& installPath) {
  logger_->Info("Installing jq in offline mode...");
  KV_TRY(ProgramInstaller(config_, logger_, verified_).Install(kJQProgram, installPath, true));
  logger_->Info("jq installed successfully in offline mode at " + installPath);
  return {};
}

Status JQManager::installJQOnline(const std::string& installPath) {
  logger_->Info("Installing jq in online mode...");
  KV_TRY(ProgramInstaller(config_, logger_, verified_).Install(kJQProgram, installPath, false));
  logger_->Info("jq installed successfully in online mode at " + installPath);
  return {};
}

Status JQManager::UninstallJQ(const std::function<bool(const std::string&)>& may) {
  logger_->Info("Uninstalling jq...");
  utils::Command which{
      .program = "which", .args = {"jq"}, .stdoutMode = utils::Output::Capture, .stderrMode = utils::Output::Discard};
  auto r = runner_.Run(which);
  // A `which` that could not be run and one that found nothing are treated alike, as success with
  // nothing to remove. It prints only the first match, so a jq in a later PATH folder is not
  // considered.
  if (!r || !r->Ok()) {
    logger_->Info("jq is not installed, skipping uninstall");
    return {};
  }
  const std::string path = utils::TrimSpace(r->out);
  if (path.empty()) return {};
  // A null `may` is replaced by RemoveAny, so Remove is handed a policy it can call in both cases.
  KV_TRY_WRAP(ProgramInstaller(config_, logger_, verified_).Remove(path, may ? may : RemovalPolicy(RemoveAny)),
              "failed to remove jq binary");
  logger_->Info("jq uninstalled successfully");
  return {};
}

}  // namespace kv::core

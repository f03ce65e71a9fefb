#include "internal/core/docker.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "internal/core/engine_stop.hpp"
#include "internal/core/program.hpp"
#include "internal/pkg/utils/files.hpp"
#include "internal/pkg/utils/temp.hpp"

namespace kv::core {
namespace fs = std::filesystem;

namespace {

// How long an uninstall waits for dockerd, containerd and the shims to end.
constexpr std::chrono::seconds kEngineStopLimit{30};

utils::Command quietCommand(std::string program, std::vector<std::string> args) {
  utils::Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  cmd.stdoutMode = utils::Output::Discard;
  cmd.stderrMode = utils::Output::Discard;
  return cmd;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The path an entry lands at, or nothing when it would leave dest. The name
// is appended below dest even when it starts with "/", like a join of two
// paths, and ".." is resolved lexically: nothing on disk is consulted, and
// no link is ever created inside dest, so the text is the truth.
std::optional<fs::path> entryTarget(const fs::path& dest, const std::string& name) {
  fs::path root = dest.lexically_normal();
  if (!root.has_filename()) root = root.parent_path();
  fs::path target = fs::path(root.string() + "/" + name).lexically_normal();
  if (!target.has_filename()) target = target.parent_path();
  if (target == root) return target;
  const fs::path rel = target.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return target;
}

Status writeEntry(struct archive* a, const fs::path& target) {
  // O_NOFOLLOW: a file entry never writes through a link, whoever made it.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(errnoError("open " + target.string()));
  std::array<char, 1 << 16> buf;
  Status result;
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      result = fail(archive_error_string(a) ? archive_error_string(a) : "archive read error");
      break;
    }
    la_ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::write(fd, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        result = std::unexpected(errnoError("write " + target.string()));
        break;
      }
      off += w;
    }
    if (!result) break;
  }
  ::close(fd);
  return result;
}

}  // namespace

Result<std::unique_ptr<DockerManager>> NewDockerManager(const config::Config& config,
                                                        std::shared_ptr<logger::Logger> logger,
                                                        utils::ProcessRunner& runner) {
  auto client = DockerClientFromEnv();
  if (!client) return failWrap("failed to create docker client", client.error());
  return std::make_unique<DockerManager>(config, std::move(*client), std::move(logger), runner);
}

// --- archive ---

Status extractTarGz(const std::string& archivePath, const std::string& dest) {
  KV_TRY(utils::RequireRegularFile(archivePath));
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  if (!a) return fail("failed to allocate archive reader");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  auto archiveError = [&] {
    const char* msg = archive_error_string(a.get());
    return Error(msg ? msg : "archive error");
  };
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK) {
    return std::unexpected(archiveError());
  }
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return fail("gzip: invalid header");

  const fs::path root(dest);
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return std::unexpected(archiveError());

    const char* rawName = archive_entry_pathname(entry);
    const std::string name = rawName ? rawName : "";
    auto target = entryTarget(root, name);
    if (!target) return failf("invalid file path in archive: %s", name);

    // Hard links come through as regular files with a link target; they and
    // every other non-file entry would point outside what we unpacked.
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr) continue;
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        KV_TRY(MakeDirs(target->string(), 0755));
        break;
      case AE_IFREG:
        KV_TRY(writeEntry(a.get(), *target));
        break;
      default:
        break;
    }
  }
  return {};
}

// --- the manager ---

DockerManager::DockerManager(const config::Config& config, DockerClientConfig client,
                             std::shared_ptr<logger::Logger> logger, utils::ProcessRunner& runner)
    : config_(config), client_(std::move(client)), logger_(std::move(logger)), runner_(runner) {}

Status DockerManager::InstallDocker(bool offline) {
  const std::string found = utils::LookPath("docker");
  const bool ours = found == binDir() + "/docker";
  if (!found.empty() && !ours) {
    logger_->Info("Docker is already installed");
    return {};
  }
  // Our engine's binaries are all in place (docker is copied last), but a run
  // cut short may have left its configuration, unit or service behind: those
  // are written again and the service started, which changes nothing on a
  // finished install.
  if (ours) {
    logger_->Info("Docker is already installed");
  } else {
    KV_TRY(installDockerFrom(offline));
  }
  if (auto s = GenerateDaemonConfig(); !s) {
    return failf("failed to generate daemon configuration: %s", s.error().message());
  }
  if (auto s = GenerateSystemdConfig(); !s) {
    return failf("failed to generate systemd configuration: %s", s.error().message());
  }
  if (auto s = StartService(); !s) return failf("failed to start docker service: %s", s.error().message());
  logger_->Info("Docker installation completed successfully");
  return {};
}

// The archive from the bundle or the mirror, unpacked in a private folder
// and its programs placed; online, the docker and dockerd already there are
// kept as .bak first.
Status DockerManager::installDockerFrom(bool offline) {
  const char* mode = offline ? "offline" : "online";
  logger_->Info(fmt::sprintf("Installing Docker in %s mode...", mode));
  KV_ASSIGN_OR_RETURN(const utils::TempDir tmp, unpack(offline));
  if (!offline) {
    if (auto s = backupExistingBinaries(); !s) {
      return failf("failed to backup existing binaries: %s", s.error().message());
    }
  }
  if (auto s = installBinaries(tmp.path() + "/docker"); !s) {
    return failf("failed to install binaries: %s", s.error().message());
  }
  logger_->Info(fmt::sprintf("Docker binaries installed successfully in %s mode", mode));
  return {};
}

Status DockerManager::backupExistingBinaries() {
  for (const char* name : {"docker", "dockerd"}) {
    const std::string path = binDir() + "/" + name;
    if (!exists(path)) continue;
    const std::string backup = path + ".bak";
    if (::rename(path.c_str(), backup.c_str()) != 0) {
      return failf("failed to backup %s: %s", path, errnoText(errno));
    }
  }
  return {};
}

Status DockerManager::installBinaries(const std::string& sourceDir) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(sourceDir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return failf("open %s: %s", sourceDir, ec.message());
  // `docker` goes last: once it is in place every other binary is, which is
  // how a re-run after a kill tells a finished copy from a cut one.
  std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) {
    const std::string a = x.path().filename().string(), b = y.path().filename().string();
    return std::pair(a == "docker", a) < std::pair(b == "docker", b);
  });

  for (const auto& entry : entries) {
    if (entry.is_directory(ec)) continue;
    const std::string name = entry.path().filename().string();
    // A running dockerd's binary is replaced rather than written into ("text
    // file busy").
    if (auto s = ProgramInstaller(config_, logger_, verified_).Place(entry.path().string(), binDir() + "/" + name);
        !s) {
      return failf("failed to copy %s: %s", name, s.error().message());
    }
  }
  return {};
}

Status DockerManager::GenerateDaemonConfig() {
  logger_->Info("Generating Docker daemon configuration...");
  KV_TRY_WRAP(MakeDirs(config_.Docker.ConfigPath, 0755), "failed to create docker config directory");
  KV_TRY_WRAP(utils::WriteFileAtomic(config_.DaemonConfigPath(), DaemonConfigJSON(config_), 0644),
              "failed to write daemon.json");
  logger_->Info("Docker daemon configuration generated successfully at " + config_.DaemonConfigPath());
  return {};
}

Status DockerManager::GenerateSystemdConfig() {
  logger_->Info("Generating Docker systemd service configuration...");
  KV_TRY_WRAP(utils::WriteFileAtomic(config_.DockerUnitPath(), DockerSystemdUnit(config_), 0644),
              "failed to write systemd service file");
  logger_->Info("Docker systemd service configuration generated successfully");
  return {};
}

Status DockerManager::StartService() {
  logger_->Info("Starting Docker service...");
  KV_TRY_WRAP(utils::ExecuteCommand(runner_, "systemctl", {"daemon-reload"}), "failed to reload systemd daemon");
  KV_TRY_WRAP(utils::RunChecked(runner_, quietCommand("systemctl", {"enable", unit(), "--now"})),
              "failed to enable and start docker service");
  logger_->Info("Docker service started successfully");
  return {};
}

Status DockerManager::stopDocker() {
  if (auto s = utils::RunChecked(runner_, quietCommand("systemctl", {"stop", unit()})); !s) {
    return failf("failed to stop docker service: %s", s.error().message());
  }
  if (auto s = utils::RunChecked(runner_, quietCommand("systemctl", {"disable", unit()})); !s) {
    return failf("failed to disable docker service: %s", s.error().message());
  }
  return {};
}

Status DockerManager::UninstallDocker(const std::function<bool(const std::string&)>& mayRemove) {
  const RemovalPolicy may = mayRemove ? mayRemove : RemovalPolicy(RemoveAny);
  logger_->Info("Uninstalling Docker...");
  // Containers outlive the service (live-restore, KillMode=process,
  // --restart=always) and keep their mounts under the data root: they go
  // first, while the engine still answers.
  if (auto s = RemoveAllContainers(runner_, *logger_); !s) logger_->Warn(s.error().message());
  if (auto s = stopDocker(); !s) logger_->Warn("Failed to stop Docker service: " + s.error().message());
  const Status stopped = WaitForEngineExit(binDir(), kEngineStopLimit, *logger_);

  // The folder itself stays: it belongs to the system, not to the engine.
  // Every program is tried; one that cannot be removed fails the step.
  std::vector<std::string> failures;
  const ProgramInstaller programs(config_, logger_);
  for (const auto& name : EnginePrograms()) {
    if (auto s = programs.Remove(binDir() + "/" + name, may); !s) failures.push_back(s.error().message());
  }
  if (auto s = programs.Remove(config_.DockerUnitPath(), may); !s) failures.push_back(s.error().message());
  if (auto s = utils::RunChecked(runner_, quietCommand("systemctl", {"daemon-reload"})); !s) {
    logger_->Warn(fmt::sprintf("Failed to reload systemd: %s", s.error().message()));
  }
  if (!stopped) return failWrap("failed to stop the engine", stopped.error());
  if (!failures.empty()) return failf("%s", fmt::format("{}", fmt::join(failures, "; ")));
  logger_->Info("Docker uninstalled successfully");
  return {};
}

}  // namespace kv::core

// An engine of another version put in place of the running one, with the
// application stopped around it; the previous engine comes back when the new
// one or the application on it does not come up.
#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/core/docker.hpp"
#include "internal/core/engine_stop.hpp"
#include "internal/core/program.hpp"
#include "internal/pkg/utils/children.hpp"
#include "internal/pkg/utils/files.hpp"
#include "internal/pkg/utils/strings.hpp"

namespace kv::core {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kEngineStopLimit{30};
constexpr std::chrono::seconds kEngineStartLimit{60};
// Written last into the folder of the previous engine: a copy without it was
// cut short, and one with it must not be replaced by the half-new engine an
// interrupted upgrade left in place.
constexpr const char* kComplete = "complete";
constexpr const char* kDaemonJSON = "daemon.json";
constexpr const char* kUnit = "docker.service";

void discardKept(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::remove(fs::path(dir).parent_path(), ec);  // only when empty
}

}  // namespace

const std::vector<std::string>& EnginePrograms() {
  static const std::vector<std::string> programs = {"docker",
                                                    "dockerd",
                                                    "docker-containerd",
                                                    "docker-containerd-ctr",
                                                    "docker-containerd-shim",
                                                    "containerd",
                                                    "containerd-shim-runc-v2",
                                                    "runc",
                                                    "ctr",
                                                    "docker-init",
                                                    "docker-proxy",
                                                    "docker-runc"};
  return programs;
}

Status DockerManager::UpgradeDocker(bool offline, const EngineUpgrade& u) {
  logger_->Info("Upgrading Docker", {{"from", u.from}, {"to", u.to}});
  KV_ASSIGN_OR_RETURN(const utils::TempDir unpacked, unpack(offline));
  KV_TRY_WRAP(keepPrevious(u.keepDir), "failed to keep the previous engine");
  // Before the engine stops, a failure only needs the files back.
  const auto unchanged = [&](const Error& why) -> Status {
    if (auto back = restorePrevious(u.keepDir); !back) {
      return failf(
          "docker %s was not put in place: %s; putting docker %s's files back failed too: %s (they are "
          "kept in %s)",
          u.to, why.message(), u.from, back.error().message(), u.keepDir);
    }
    discardKept(u.keepDir);
    return failf("docker %s was not put in place: %s; docker %s runs as before", u.to, why.message(), u.from);
  };
  if (auto placed = placeNew(unpacked.path() + "/docker"); !placed) return unchanged(placed.error());
  if (auto stopped = u.stopApp(); !stopped) return unchanged(stopped.error());
  Status s = restartEngine();
  if (s) s = u.startApp();
  if (s) {
    discardKept(u.keepDir);
    logger_->Info("Docker upgraded", {{"from", u.from}, {"to", u.to}});
    return {};
  }
  // Ending on an interrupt: the kept engine (and the note that the
  // application ran) wait for the next install, which finishes the upgrade.
  if (!utils::MayStartChild()) return std::unexpected(s.error());
  logger_->Error("The new engine did not come up; the previous one comes back", {{"reason", s.error().message()}});
  Status back = restorePrevious(u.keepDir);
  if (back) back = restartEngine();
  if (back) back = u.startApp();
  if (!back) {
    return failf("docker %s did not come up: %s; bringing docker %s back failed too: %s (its files are kept in %s)",
                 u.to, s.error().message(), u.from, back.error().message(), u.keepDir);
  }
  discardKept(u.keepDir);
  return failf("docker %s did not come up: %s; docker %s is running again", u.to, s.error().message(), u.from);
}

// The new programs go in while the old engine still runs (each is renamed
// into place, so a running one is never written into): the application is
// down only while the engine restarts.
Status DockerManager::placeNew(const std::string& programs) {
  KV_TRY(installBinaries(programs));
  KV_TRY(GenerateDaemonConfig());
  return GenerateSystemdConfig();
}

Result<utils::TempDir> DockerManager::unpack(bool offline) {
  KV_ASSIGN_OR_RETURN(const FetchedFile archive,
                      ProgramInstaller(config_, logger_, verified_).Fetch(DockerArchive(config_), offline));
  auto tmp = utils::TempDir::Create("docker-install");
  if (!tmp) return failf("failed to create temp directory: %s", tmp.error().message());
  if (auto s = extractTarGz(archive.path, tmp->path()); !s) {
    return failf("failed to extract docker archive: %s", s.error().message());
  }
  return std::move(*tmp);
}

Status DockerManager::keepPrevious(const std::string& dir) {
  if (fs::exists(dir + "/" + kComplete)) {
    logger_->Info("Keeping the previous engine an interrupted upgrade kept in " + dir);
    return {};
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  KV_TRY(MakeDirs(dir, 0700));
  const ProgramInstaller programs(config_, logger_);
  for (const auto& name : EnginePrograms()) {
    const std::string path = binDir() + "/" + name;
    if (fs::exists(path)) KV_TRY(programs.Place(path, dir + "/" + name));
  }
  for (const auto& [from, to] :
       {std::pair{config_.DaemonConfigPath(), kDaemonJSON}, {config_.DockerUnitPath(), kUnit}}) {
    if (fs::exists(from)) KV_TRY(utils::CopyFileAtomic(from, dir + "/" + to, 0644));
  }
  return utils::WriteFileAtomic(dir + "/" + kComplete, "", 0600);
}

Status DockerManager::restorePrevious(const std::string& dir) {
  const ProgramInstaller programs(config_, logger_);
  for (const auto& name : EnginePrograms()) {
    const std::string kept = dir + "/" + name;
    if (fs::exists(kept)) KV_TRY(programs.Place(kept, binDir() + "/" + name));
  }
  for (const auto& [kept, to] :
       {std::pair{kDaemonJSON, config_.DaemonConfigPath()}, {kUnit, config_.DockerUnitPath()}}) {
    if (fs::exists(dir + "/" + kept)) KV_TRY(utils::CopyFileAtomic(dir + "/" + kept, to, 0644));
  }
  return {};
}

// The engine stopped, and started again on the programs and configuration
// in place now, until it answers.
Status DockerManager::restartEngine() {
  KV_TRY_WRAP(utils::RunChecked(runner_, {.program = "systemctl",
                                          .args = {"stop", unit()},
                                          .stdoutMode = utils::Output::Discard,
                                          .stderrMode = utils::Output::Capture}),
              "failed to stop docker service");
  KV_TRY(WaitForEngineExit(binDir(), kEngineStopLimit, *logger_));
  KV_TRY(StartService());
  return waitForEngine();
}

Status DockerManager::waitForEngine() {
  const auto until = std::chrono::steady_clock::now() + kEngineStartLimit;
  std::string last;
  for (;;) {
    auto r = runner_.Run({.program = binDir() + "/docker",
                          .args = {"version", "--format", "{{.Server.Version}}"},
                          .stdoutMode = utils::Output::Capture,
                          .stderrMode = utils::Output::Merge});
    if (r && r->Ok()) return {};
    last = r ? utils::TrimSpace(r->out) : r.error().message();
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return failf("the engine did not answer within %d s: %s", static_cast<int>(kEngineStartLimit.count()), last);
}

}  // namespace kv::core

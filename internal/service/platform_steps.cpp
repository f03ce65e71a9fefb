// The install's four platform programs as installs over an installed
// platform see them: found, compared with the bundle's or the mirror's, and
// left, upgraded or refused.
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <tuple>

#include "internal/pkg/report/inventory.hpp"
#include "internal/pkg/registry/client.hpp"
#include "internal/pkg/utils/files.hpp"
#include "internal/service/recorder.hpp"
#include "internal/service/service_manager.hpp"

namespace kv::service {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kRegistryStartLimit{30};
constexpr const char* kApplicationWasRunning = "application-was-running";

// How each program says its version, as the status report reads it.
struct VersionProbe {
  std::vector<std::string> args;
  std::string (*parse)(const std::string&);
};

VersionProbe probeFor(const std::string& component) {
  if (component == "registry") return {{"-v"}, report::LastWordOfFirstLine};
  if (component == "jq") return {{"--version"}, report::JQVersionFromOutput};
  return {{"version"}, [](const std::string& out) { return report::VersionNumber(report::FirstLine(out)); }};
}

std::string versionOf(utils::ProcessRunner& runner, const std::string& component, const std::string& path) {
  if (path.empty()) return "";
  const VersionProbe probe = probeFor(component);
  auto r = runner.Run({.program = path,
                       .args = probe.args,
                       .stdoutMode = utils::Output::Capture,
                       .stderrMode = utils::Output::Discard});
  if (!r || !r->Ok()) return "";
  return probe.parse(r->out);
}

// A fetched program copied where it may run, so that its version can be
// asked whatever mode the bundle gave it.
struct Offered {
  core::FetchedFile fetched;
  std::optional<utils::TempDir> runnable;
  std::string path;
};

}  // namespace

// The tool's own copy: the host record says it made the file; without a
// record, one at a path the tool installs to.
bool ServiceManager::ownsProgram(const std::string& path) const {
  if (path.empty()) return false;
  auto loaded = record::Load(seams_.recordPath);
  if (!loaded || !*loaded) {
    const auto known = KnownPrograms(config_);
    return std::find(known.begin(), known.end(), path) != known.end();
  }
  const auto* entry = (*loaded)->findFile(path);
  return entry && (!entry->existedBefore || !entry->sha256.empty());
}

Status ServiceManager::installComponent(const ComponentSteps& steps, bool offline) {
  ComponentChange change;
  Status s = InstallComponent(steps, offline, allowDowngrade_, *logger_, change);
  componentChanges_.push_back(std::move(change));
  return s;
}

ComponentSteps ServiceManager::engineSteps(bool offline) {
  const std::string docker = config_.Docker.BinRoot + "/docker";
  ComponentSteps s{.name = "docker", .ours = utils::LookPath("docker") == docker};
  s.installed = [this, docker] {
    if (!fs::exists(docker)) return std::string();
    // The archive's version: the programs in it may say another.
    if (auto loaded = record::Load(seams_.recordPath); loaded && *loaded) {
      if (const auto* p = (*loaded)->findProgram("docker"); p && !p->version.empty()) return p->version;
    }
    return report::GetDependencyVersions(runner_).DockerVersion;
  };
  s.offered = [this, offline]() -> Result<std::string> {
    if (offline && !fs::exists(std::string(config::kArchFolder) + "/" + config_.DockerArchiveName())) return "";
    return config_.Docker.Version;
  };
  s.install = [this, offline] { return dockerManager_->InstallDocker(offline); };
  s.upgrade = [this, offline](const std::string& from, const std::string& to) -> Status {
    auto releases = std::make_shared<core::ReleaseManager>(releaseManager());
    auto wasRunning = std::make_shared<bool>(false);
    core::EngineUpgrade u{.from = from, .to = to, .keepDir = std::string(kPreviousFolder) + "/docker"};
    // Kept with the previous engine: an upgrade cut short after stopping the
    // application leaves it stopped, and the next one starts it again.
    const std::string marker = u.keepDir + "/" + kApplicationWasRunning;
    u.stopApp = [this, releases, wasRunning, marker]() -> Status {
      auto running = releases->Running();
      *wasRunning = running.value_or(false) || fs::exists(marker);
      // An engine that does not answer (an upgrade cut short while it was
      // down) runs nothing to stop or back up.
      if (!running) {
        logger_->Warn("The engine does not answer, so nothing of the application runs: " + running.error().message());
        return {};
      }
      if (!*wasRunning) return {};
      KV_TRY(utils::WriteFileAtomic(marker, "", 0600));
      KV_TRY(BackupBeforeChange(
          "upgrade", config_, *logger_, runner_, [this] { return backupManager(); }, freeSpace()));
      return releases->Pause();
    };
    u.startApp = [releases, wasRunning]() -> Status { return *wasRunning ? releases->Resume() : Status{}; };
    return dockerManager_->UpgradeDocker(offline, u);
  };
  return s;
}

ComponentSteps ServiceManager::programSteps(const core::ProgramFile& program, const std::string& dest, bool offline,
                                            std::function<Status()> install, std::function<Status()> check) {
  const std::string name = program.name;
  ComponentSteps s{.name = name, .ours = fs::exists(dest) && ownsProgram(dest)};
  s.installed = [this, name, dest] { return fs::exists(dest) ? versionOf(runner_, name, dest) : std::string(); };
  auto offered = std::make_shared<std::optional<Offered>>();
  s.offered = [this, program, offline, offered]() -> Result<std::string> {
    if (offline && !fs::exists(std::string(config::kArchFolder) + "/" + program.file)) return "";
    KV_ASSIGN_OR_RETURN(auto fetched, core::ProgramInstaller(config_, logger_, verifiedFiles_).Fetch(program, offline));
    KV_ASSIGN_OR_RETURN(auto dir, utils::TempDir::Create("kv-offered"));
    const std::string path = dir.path() + "/" + program.file;
    KV_TRY(utils::CopyFileAtomic(fetched.path, path, 0700));
    offered->emplace(Offered{std::move(fetched), std::move(dir), path});
    return versionOf(runner_, program.name, path);
  };
  s.unchanged = [this, program, dest, offline, ours = s.ours]() -> std::optional<std::string> {
    return ours && offline ? installedAsVerified(program, dest) : std::nullopt;
  };
  s.install = std::move(install);
  s.upgrade = [this, name, dest, offered, check = std::move(check)](const std::string& from,
                                                                    const std::string& to) -> Status {
    return ReplaceProgram(core::ProgramInstaller(config_, logger_, verifiedFiles_), (*offered)->path, dest,
                          std::string(kPreviousFolder) + "/" + name, check,
                          {.component = name, .from = from, .to = to});
  };
  return s;
}

// The version the record keeps for the program at dest, when dest holds the
// bundle's verified file byte for byte: hashing it costs far less than
// running both copies for their versions.
std::optional<std::string> ServiceManager::installedAsVerified(const core::ProgramFile& program,
                                                               const std::string& dest) const {
  const auto verified = verifiedFiles_->find(program.file);
  if (verified == verifiedFiles_->end()) return std::nullopt;
  auto loaded = record::Load(seams_.recordPath);
  if (!loaded || !*loaded) return std::nullopt;
  const auto* known = (*loaded)->findProgram(program.name);
  if (known == nullptr || known->version.empty() || known->path != dest) return std::nullopt;
  if (KnownDigestOf(dest, (*loaded)->findFile(dest)) != verified->second) return std::nullopt;
  return known->version;
}

// The program answers its version: it runs on this host.
std::function<Status()> ServiceManager::answersVersion(const std::string& name, const std::string& path) {
  return [this, name, path]() -> Status {
    if (versionOf(runner_, name, path).empty()) return failf("%s does not run", path);
    return {};
  };
}

// The registry restarted on its new program, with its data where it was,
// until it answers.
Status ServiceManager::restartRegistry() {
  KV_TRY_WRAP(utils::ExecuteCommand(runner_, "systemctl", {"restart", config_.Registry.SystemdService}),
              "failed to restart the registry");
  registry::Client client(registry::Client::BaseFor(config_.RegistryAddress()));
  const auto until = std::chrono::steady_clock::now() + kRegistryStartLimit;
  for (;;) {
    auto ping = client.Ping();
    if (ping) return {};
    if (std::chrono::steady_clock::now() >= until) return failWrap("the registry does not answer", ping.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

std::vector<InstallStep> ServiceManager::platformSteps(bool offline) {
  const std::string compose = "/usr/local/bin/docker-compose";
  const std::string registry = config_.Registry.BinPath + "/registry";
  const std::string jq = utils::LookPath("jq");
  auto engine = engineSteps(offline);
  auto composeSteps = programSteps(
      core::kComposeBinary, compose, offline, [this, offline] { return composeManager_.InstallCompose(offline); },
      answersVersion("docker-compose", compose));
  composeSteps.ours = composeSteps.ours && utils::LookPath("docker-compose") == compose;
  auto registrySteps = programSteps(
      core::kRegistryProgram, registry, offline, [this, offline] { return registryManager_.InstallRegistry(offline); },
      [this] { return restartRegistry(); });
  // Its configuration and unit written again, as a same-version install does.
  registrySteps.upgrade = [this, offline, up = registrySteps.upgrade](const std::string& from,
                                                                      const std::string& to) -> Status {
    KV_TRY(up(from, to));
    return registryManager_.InstallRegistry(offline);
  };
  auto jqSteps = programSteps(
      core::kJQProgram, jq, offline, [this, offline] { return jqManager_.InstallJQ(offline); },
      answersVersion("jq", jq));
  std::vector<InstallStep> steps;
  for (auto& [name, failure, component] : std::vector<std::tuple<const char*, const char*, ComponentSteps>>{
           {"Installing Docker", "failed to install Docker", std::move(engine)},
           {"Installing Docker Compose", "failed to install Docker Compose", std::move(composeSteps)},
           {"Installing Registry", "failed to install Registry", std::move(registrySteps)},
           {"Installing Jq", "failed to install jq", std::move(jqSteps)}}) {
    steps.push_back({name, failure, {}, [this, component, offline] { return installComponent(component, offline); }});
  }
  return steps;
}

}  // namespace kv::service

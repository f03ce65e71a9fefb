// The Docker engine installer: puts the static engine binaries, daemon.json
// and the docker.service unit on the host and takes them off again. Also the
// few helpers every platform installer shares (architecture folder, mirror
// URLs, expected digests, folders).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/core/program.hpp"
#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/logger/logger.hpp"
#include "internal/pkg/utils/process.hpp"
#include "internal/pkg/utils/temp.hpp"

namespace kv::core {

// Where the engine API client would talk, from DOCKER_HOST, DOCKER_API_VERSION,
// DOCKER_CERT_PATH and DOCKER_TLS_VERIFY. Nothing is ever sent through it; it
// only proves the operator's client environment makes sense.
struct DockerClientConfig {
  std::string host;      // as given, or the default unix socket
  std::string proto;     // unix, tcp, http, https or ssh
  std::string addr;      // socket path, or host[:port]
  std::string basePath;  // path below a tcp address, usually empty
  std::string apiVersion;
  std::string certPath;
  bool tlsVerify = false;
};

inline constexpr const char* kDefaultDockerHost = "unix:///var/run/docker.sock";

// The engine's own configuration folder: where dockerd reads daemon.json
// without being told, and where it writes files of its own (its key.json,
// on its first start) whatever --config-file says.
inline constexpr const char* kEngineConfigDir = "/etc/docker";
// The files the engine writes there by itself.
const std::vector<std::string>& EngineConfigFiles();

[[nodiscard]] Result<DockerClientConfig> DockerClientFromEnv();

// The daemon.json text from the docker section: four-space indentation, no
// trailing newline. "registry-mirrors" is left out when no mirror is set;
// "insecure-registries" holds the local registry's address, then the
// configured ones (comma-separated), each once.
std::string DaemonConfigJSON(const config::Config& config);
// The engine's unit text: dockerd from docker.bin_root, given --config-file
// when daemon.json is not in /etc/docker (where dockerd looks by itself).
std::string DockerSystemdUnit(const config::Config& config);

// Unpacks a gzip-compressed tar archive into dest. Only folders and regular
// files are written, and only inside dest: an entry whose path leaves dest
// stops the extraction with an error naming it; links, devices and FIFOs are
// skipped; files get 0666 less the umask whatever the entry says.
[[nodiscard]] Status extractTarGz(const std::string& archivePath, const std::string& dest);

// The engine archive's programs, old and new names.
const std::vector<std::string>& EnginePrograms();

// What an engine upgrade does around the engine itself.
struct EngineUpgrade {
  std::string from, to;  // the versions, for what it says
  // Where the previous engine's programs, daemon.json and unit are kept
  // until the new one has come up.
  std::string keepDir;
  // Stops the application (after its backup) / starts it again and holds it
  // to its health gate; each does nothing when it was not running.
  std::function<Status()> stopApp;
  std::function<Status()> startApp;
};

class DockerManager {
 public:
  DockerManager(const config::Config& config, DockerClientConfig client, std::shared_ptr<logger::Logger> logger,
                utils::ProcessRunner& runner = utils::DefaultRunner());

  // Does nothing when a docker command that is not ours is on PATH; with ours
  // there, writes the configuration and unit again and starts the service.
  [[nodiscard]] Status InstallDocker(bool offline);
  // Takes everything down, going on past failures; fails naming the programs
  // that could not be removed, or when the engine would not stop.
  // Replaces the running engine by the archive's: the new programs,
  // daemon.json and unit put in place, the application stopped, the engine
  // restarted and waited for, and the application started again.
  // When any of that fails, the previous engine's files come back the same
  // way and the error says which engine runs.
  [[nodiscard]] Status UpgradeDocker(bool offline, const EngineUpgrade& upgrade);
  [[nodiscard]] Status UninstallDocker(const std::function<bool(const std::string&)>& may = nullptr);

  [[nodiscard]] Status GenerateDaemonConfig();
  [[nodiscard]] Status GenerateSystemdConfig();
  [[nodiscard]] Status StartService();

  const DockerClientConfig& client() const { return client_; }

  // The bundle's files as verified: what an offline install takes from it
  // must hash to them.
  void UseVerifiedFiles(std::shared_ptr<const VerifiedFiles> files) { verified_ = std::move(files); }

 private:
  [[nodiscard]] Status installDockerFrom(bool offline);
  const std::string& binDir() const { return config_.Docker.BinRoot; }
  const std::string& unit() const { return config_.Docker.SystemdService; }
  [[nodiscard]] Status backupExistingBinaries();
  [[nodiscard]] Status installBinaries(const std::string& sourceDir);
  [[nodiscard]] Status stopDocker();
  [[nodiscard]] Result<utils::TempDir> unpack(bool offline);
  [[nodiscard]] Status keepPrevious(const std::string& dir);
  [[nodiscard]] Status restorePrevious(const std::string& dir);
  [[nodiscard]] Status placeNew(const std::string& programs);
  [[nodiscard]] Status restartEngine();
  [[nodiscard]] Status waitForEngine();

  const config::Config& config_;
  DockerClientConfig client_;
  std::shared_ptr<logger::Logger> logger_;
  utils::ProcessRunner& runner_;
  std::shared_ptr<const VerifiedFiles> verified_;
};

// Fails with "failed to create docker client: <cause>" when the Docker client
// environment is malformed.
[[nodiscard]] Result<std::unique_ptr<DockerManager>> NewDockerManager(
    const config::Config& config, std::shared_ptr<logger::Logger> logger,
    utils::ProcessRunner& runner = utils::DefaultRunner());

}  // namespace kv::core

/*
 * Builds the local image registry's config.yml and systemd unit from the tool's settings, and
 * installs or removes the service around them. The text goes through encodeRegistryConfig and
 * decodeRegistryConfig, which must agree on key names, because each generated file is read back
 * and checked. A fresh install puts the binary in place first, then the configuration, then the
 * unit, and starts the service last; an install that finds the binary skips straight to the files.
 * Install and uninstall hold one mutex for their whole run. The steps they call take no lock of
 * their own, and must not, since std::mutex cannot be locked twice by one thread.
 */
#include "internal/core/registry.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <filesystem>

#include "internal/core/docker.hpp"
#include "internal/core/program.hpp"
#include "internal/pkg/utils/strings.hpp"
#include "internal/pkg/utils/files.hpp"
#include "internal/pkg/utils/port_holder.hpp"
#include "internal/pkg/utils/yaml.hpp"

namespace kv::core {
namespace fs = std::filesystem;

namespace {

// Only the last component is dropped: "/data/registry" gives "/data", while "/data/registry/"
// gives "/data/registry".
std::string parentDir(const std::string& path) { return fs::path(path).parent_path().string(); }

// A scalar of a decoded map, or the type's zero value when the key is absent,
// the way a missing key leaves a field empty.
template <class T>
T scalarOr(const YAML::Node& node, const char* key, T zero) {
  // A null node, which is what mapChild returns for a missing section, ends here, so a whole
  // missing branch yields the zero value.
  if (!node.IsMap()) return zero;
  const YAML::Node child = node[key];
  // IsDefined has to be asked first: yaml-cpp throws when the type of a node from a failed lookup
  // is queried.
  if (!child.IsDefined() || child.IsNull()) return zero;
  // A value of the wrong type, such as the word "many" for an int, throws a YAML::Exception, so
  // callers need a handler.
  return child.as<T>();
}

// Steps down one level without throwing. An absent key becomes a plain null node rather than
// yaml-cpp's undefined one, so calls can be nested: mapChild(mapChild(root, "log"), "fields")
// works even when "log" is missing.
YAML::Node mapChild(const YAML::Node& node, const char* key) {
  if (!node.IsMap()) return YAML::Node();
  const YAML::Node child = node[key];
  return child.IsDefined() ? child : YAML::Node();
}

}  // namespace

// Streams the sections in the order they appear here. Each BeginMap needs its own EndMap within
// the section, or the keys that follow would land one level too deep.
Result<std::string> encodeRegistryConfig(const RegistryServiceConfig& cfg) {
  YAML::Emitter out;
  out.SetIndent(4);
  out << YAML::BeginMap;
  // Quoted because a bare 0.1 would read as a number to a YAML parser that resolves types, not as
  // a string.
  out << YAML::Key << "version" << YAML::Value << YAML::DoubleQuoted << cfg.Version;
  out << YAML::Key << "log" << YAML::Value << YAML::BeginMap                              //
      << YAML::Key << "fields" << YAML::Value << YAML::BeginMap                           //
      << YAML::Key << "service" << YAML::Value << cfg.Log.Fields.Service << YAML::EndMap  //
      << YAML::EndMap;
  // filesystem, cache and delete are siblings, so each closes before the next key; the last EndMap
  // closes storage itself.
  out << YAML::Key << "storage" << YAML::Value << YAML::BeginMap                                              //
      << YAML::Key << "filesystem" << YAML::Value << YAML::BeginMap                                           //
      << YAML::Key << "rootdirectory" << YAML::Value << cfg.Storage.Filesystem.RootDirectory << YAML::EndMap  //
      << YAML::Key << "cache" << YAML::Value << YAML::BeginMap                                                //
      << YAML::Key << "blobdescriptor" << YAML::Value << cfg.Storage.Cache.BlobDescriptor << YAML::EndMap     //
      << YAML::Key << "delete" << YAML::Value << YAML::BeginMap                                               //
      << YAML::Key << "enabled" << YAML::Value << cfg.Storage.Delete.Enabled << YAML::EndMap                  //
      << YAML::EndMap;
  // Both the http and headers maps stay open across the loop below.
  out << YAML::Key << "http" << YAML::Value << YAML::BeginMap  //
      << YAML::Key << "addr" << YAML::Value << cfg.HTTP.Addr   //
      << YAML::Key << "headers" << YAML::Value << YAML::BeginMap;
  // Headers is a std::map, so the names come out sorted and the same settings give the same text
  // every time.
  for (const auto& [name, values] : cfg.HTTP.Headers) {
    // Sequence items sit one level in, "- item", as a four-space writer lays them out.
    out << YAML::Key << name << YAML::Value << YAML::Indent(2) << YAML::BeginSeq;
    for (const auto& v : values) out << v;
    out << YAML::EndSeq;
  }
  // Closes headers first, then http.
  out << YAML::EndMap << YAML::EndMap;
  out << YAML::Key << "health" << YAML::Value << YAML::BeginMap                                         //
      << YAML::Key << "storagedriver" << YAML::Value << YAML::BeginMap                                  //
      << YAML::Key << "enabled" << YAML::Value << cfg.Health.StorageDriver.Enabled                      //
      << YAML::Key << "interval" << YAML::Value << cfg.Health.StorageDriver.Interval                    //
      << YAML::Key << "threshold" << YAML::Value << cfg.Health.StorageDriver.Threshold << YAML::EndMap  //
      << YAML::EndMap;
  out << YAML::EndMap;
  // The emitter records misuse instead of throwing, so one check after the last token covers
  // everything written above.
  if (!out.good()) return fail(out.GetLastError());
  // The emitter does not end the document with a newline, so one is added for the file.
  return std::string(out.c_str()) + "\n";
}

// The reverse of encodeRegistryConfig. Text that does not parse returns ParseYaml's error, and a
// value that does not convert returns yaml-cpp's message; missing keys are no error and leave
// empty, false or 0.
Result<RegistryServiceConfig> decodeRegistryConfig(const std::string& text) {
  KV_ASSIGN_OR_RETURN(const YAML::Node root, utils::ParseYaml(text));
  try {
    RegistryServiceConfig cfg;
    cfg.Version = scalarOr<std::string>(root, "version", "");
    cfg.Log.Fields.Service = scalarOr<std::string>(mapChild(mapChild(root, "log"), "fields"), "service", "");
    const YAML::Node storage = mapChild(root, "storage");
    cfg.Storage.Filesystem.RootDirectory = scalarOr<std::string>(mapChild(storage, "filesystem"), "rootdirectory", "");
    cfg.Storage.Cache.BlobDescriptor = scalarOr<std::string>(mapChild(storage, "cache"), "blobdescriptor", "");
    cfg.Storage.Delete.Enabled = scalarOr<bool>(mapChild(storage, "delete"), "enabled", false);
    const YAML::Node http = mapChild(root, "http");
    cfg.HTTP.Addr = scalarOr<std::string>(http, "addr", "");
    // Missing or null headers fail the IsMap test and leave the map empty.
    if (const YAML::Node headers = mapChild(http, "headers"); headers.IsMap()) {
      for (const auto& kv : headers) {
        // A header with no value becomes an empty list. Otherwise the value has to be a sequence:
        // "[nosniff]" is read, while a bare "nosniff" throws and fails the whole decode.
        cfg.HTTP.Headers[kv.first.as<std::string>()] =
            kv.second.IsNull() ? std::vector<std::string>{} : kv.second.as<std::vector<std::string>>();
      }
    }
    const YAML::Node driver = mapChild(mapChild(root, "health"), "storagedriver");
    cfg.Health.StorageDriver.Enabled = scalarOr<bool>(driver, "enabled", false);
    cfg.Health.StorageDriver.Interval = scalarOr<std::string>(driver, "interval", "");
    cfg.Health.StorageDriver.Threshold = scalarOr<int>(driver, "threshold", 0);
    return cfg;
  } catch (const YAML::Exception& e) {
    // Turns the conversion errors thrown by scalarOr and the header loop into a failed Result, so
    // no YAML exception leaves this function.
    return fail(e.what());
  }
}

// The configuration and the runner are held by reference, so both must outlive the manager.
RegistryManager::RegistryManager(const config::Config& config, std::shared_ptr<logger::Logger> logger,
                                 utils::ProcessRunner& runner)
    : config_(config), logger_(std::move(logger)), runner_(runner) {}

// The presence of this file is what InstallRegistry takes as "already installed".
std::string RegistryManager::binaryPath() const { return config_.Registry.BinPath + "/registry"; }
std::string RegistryManager::configFile() const { return config_.Registry.ConfigPath + "/config.yml"; }

// Depends on the settings alone and touches no files. GenerateConfig writes this result and then
// compares the data path it reads back with the same setting.
RegistryServiceConfig RegistryManager::serviceConfig() const {
  RegistryServiceConfig cfg;
  cfg.Version = "0.1";
  cfg.Log.Fields.Service = "registry";
  cfg.Storage.Filesystem.RootDirectory = config_.Registry.DataPath;
  cfg.Storage.Cache.BlobDescriptor = "inmemory";
  // The registry refuses delete requests unless this is on.
  cfg.Storage.Delete.Enabled = true;
  // Loopback only: the registry has no authentication and allows deletes,
  // and everything that uses it addresses it as 127.0.0.1.
  cfg.HTTP.Addr = fmt::sprintf("127.0.0.1:%d", config_.Registry.Port);
  cfg.HTTP.Headers["X-Content-Type-Options"] = {"nosniff"};
  cfg.Health.StorageDriver.Enabled = true;
  cfg.Health.StorageDriver.Interval = "10s";
  // With checks every 10 seconds, three failures in a row take about 30 seconds to mark the
  // storage unhealthy, so a single slow check does not.
  cfg.Health.StorageDriver.Threshold = 3;
  return cfg;
}

// The two %s take the binary and then the config file, giving a line such as "/opt/bin/registry
// serve /etc/registry/config.yml". Both pass through SystemdWord because systemd splits ExecStart
// into words at spaces. The text is a format string, so a literal percent sign added to it must be
// doubled.
std::string RegistryManager::systemdUnit() const {
  return fmt::sprintf(
      "[Unit]\n"
      "Description=Docker Registry Service\n"
      "After=docker.service\n"
      "Requires=docker.service\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart=%s serve %s\n"
      "Restart=always\n"
      "RestartSec=5\n"
      "User=root\n"
      "Group=root\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      utils::SystemdWord(binaryPath()), utils::SystemdWord(config_.Registry.ConfigPath + "/config.yml"));
}

// Installs the registry, or completes an earlier install when the binary is already there. The
// port is checked only on the first path: on a rerun the registry itself may be the one listening
// on it.
Status RegistryManager::InstallRegistry(bool offline) {
  std::lock_guard lock(mutex_);
  struct stat st;
  if (::stat(binaryPath().c_str(), &st) == 0) {
    // A run cut short after the copy may have left the configuration, the
    // unit or the service behind; writing them again changes nothing on a
    // finished install.
    logger_->Info("Registry is already installed");
    KV_TRY_WRAP(GenerateConfig(), "failed to generate registry config");
    KV_TRY_WRAP(GenerateSystemdConfig(), "failed to generate systemd config");
    return StartService();
  }
  // Only the parents are made here: a data path of "/data/registry" creates "/data". The config
  // and data folders themselves are made by GenerateConfig.
  for (const std::string& path :
       {config_.Registry.DataPath, config_.Registry.ConfigPath, config_.Registry.ServicePath}) {
    const std::string dir = parentDir(path);
    logger_->Info(fmt::sprintf("Creating directory: %s", dir));
    if (auto s = MakeDirs(dir, 0755); !s) return failf("failed to create directory %s: %s", dir, s.error().message());
  }
  const int port = static_cast<int>(config_.Registry.Port);
  // Checked before the binary is copied, so a busy port leaves no binary behind and the next run
  // again takes the full path.
  if (!utils::CheckPortAvailable(port)) {
    // The holder is optional; when it cannot be told, the message below names only the port.
    if (auto holder = utils::PortHolder(port)) return failf("registry port %d is already in use by %s", port, *holder);
    return failf("registry port %d is already in use", port);
  }
  return offline ? installRegistryOffline() : installRegistryOnline();
}

// The final true selects the offline source, with verified_ passed along for the installer. The
// binary comes first: if a later step fails, the next InstallRegistry finds it and redoes the
// configuration, unit and start.
Status RegistryManager::installRegistryOffline() {
  logger_->Info("Installing Registry in offline mode...");
  KV_TRY(ProgramInstaller(config_, logger_, verified_).Install(kRegistryProgram, binaryPath(), true));
  KV_TRY(GenerateConfig());
  KV_TRY(GenerateSystemdConfig());
  return StartService();
}

// Same steps and order as the offline install, with the installer's offline flag false.
Status RegistryManager::installRegistryOnline() {
  logger_->Info("Installing Registry in online mode...");
  KV_TRY(ProgramInstaller(config_, logger_, verified_).Install(kRegistryProgram, binaryPath(), false));
  KV_TRY_WRAP(GenerateConfig(), "failed to generate registry config");
  KV_TRY_WRAP(GenerateSystemdConfig(), "failed to generate systemd config");
  return StartService();
}

// Creates the config and data folders, writes config.yml, then reads it back from disk. Success
// therefore means the file parses and names the configured data path, not merely that the write
// returned.
Status RegistryManager::GenerateConfig() {
  logger_->Info("Generating Registry configuration...");
  KV_TRY_WRAP(MakeDirs(config_.Registry.ConfigPath, 0755), "failed to create config directory");
  KV_TRY_WRAP(MakeDirs(config_.Registry.DataPath, 0755), "failed to create data directory");
  auto text = encodeRegistryConfig(serviceConfig());
  if (!text) return failWrap("failed to marshal config", text.error());
  KV_TRY_WRAP(utils::WriteFileAtomic(configFile(), *text, 0644), "failed to write config file");
  auto readBack = ReadConfig();
  if (!readBack) return failWrap("failed to verify generated config", readBack.error());
  const std::string& got = readBack->Storage.Filesystem.RootDirectory;
  // A mismatch would have the registry store its images in another folder than the one set, so it
  // stops the install before the service starts.
  if (got != config_.Registry.DataPath) {
    return failf("config verification failed: expected data path %s, got %s", config_.Registry.DataPath, got);
  }
  logger_->Info(fmt::sprintf("Registry configuration generated successfully with data path: %s", got));
  return {};
}

// Also used by GenerateConfig while InstallRegistry holds the mutex, so it must not lock. The
// wrapped message tells an unreadable file from one that does not parse.
Result<RegistryServiceConfig> RegistryManager::ReadConfig() {
  auto text = utils::ReadFile(configFile());
  if (!text) return failWrap("failed to read config file", text.error());
  auto cfg = decodeRegistryConfig(*text);
  if (!cfg) return failWrap("failed to parse config file", cfg.error());
  return cfg;
}

// Only writes the unit file; systemd does not notice it until StartService runs daemon-reload.
Status RegistryManager::GenerateSystemdConfig() {
  logger_->Info("Generating Registry systemd service configuration...");
  const std::string unit = systemdUnit();
  KV_TRY_WRAP(MakeDirs(parentDir(config_.Registry.ServicePath), 0755), "failed to create systemd directory");
  KV_TRY_WRAP(utils::WriteFileAtomic(config_.Registry.ServicePath, unit, 0644), "failed to write systemd service file");
  logger_->Info("Registry systemd service configuration generated successfully");
  return {};
}

Status RegistryManager::StartService() {
  logger_->Info("Starting Registry service...");
  // Must come before enable, or systemd could act on an older copy of the unit just written.
  KV_TRY_WRAP(utils::ExecuteCommand(runner_, "systemctl", {"daemon-reload"}), "failed to reload systemd daemon");
  // With --now, one call both starts the service and has it start at boot. It does not restart a
  // service that is already active.
  utils::Command enable{.program = "systemctl",
                        .args = {"enable", config_.Registry.SystemdService, "--now"},
                        .stdoutMode = utils::Output::Discard,
                        .stderrMode = utils::Output::Discard};
  KV_TRY_WRAP(utils::RunChecked(runner_, enable), "failed to enable and start registry service");
  logger_->Info("Registry service started successfully");
  return {};
}

// Stops the service, then keeps it from starting at boot. A failed stop returns at once, without
// trying to disable.
Status RegistryManager::StopService() {
  logger_->Info("Stopping Registry service...");
  KV_TRY_WRAP(utils::ExecuteCommand(runner_, "systemctl", {"stop", config_.Registry.SystemdService}),
              "failed to stop registry service");
  KV_TRY_WRAP(utils::ExecuteCommand(runner_, "systemctl", {"disable", config_.Registry.SystemdService}),
              "failed to disable registry service");
  logger_->Info("Registry service stopped successfully");
  return {};
}

// Carries on past failures so that one stubborn step does not leave the rest installed. Most
// problems are logged as warnings; a failure to remove the binary is kept and returned at the end.
// The data folder is not touched, so stored images stay on disk.
Status RegistryManager::UninstallRegistry(const std::function<bool(const std::string&)>& mayRemove) {
  // An empty callback would throw when called, so it is replaced by RemoveAny.
  const RemovalPolicy may = mayRemove ? mayRemove : RemovalPolicy(RemoveAny);
  std::lock_guard lock(mutex_);
  logger_->Info("Uninstalling Registry...");
  // The service is stopped while its unit file still exists, because systemctl needs the unit to
  // act on it.
  if (auto s = StopService(); !s) logger_->Warn("Failed to stop Registry service: " + s.error().message());

  const ProgramInstaller files(config_, logger_);
  // The result is held rather than returned, so the config, unit and reload below still get their
  // turn.
  Status removed = files.Remove(binaryPath(), may);
  // A distribution's registry package keeps its own config.yml in the same
  // folder: only ours goes, and the folder only once it is empty.
  if (auto s = files.Remove(configFile(), may); !s)
    logger_->Warn("Failed to remove registry config: " + s.error().message());
  // rmdir refuses a folder that still has entries, which is what protects files of others. POSIX
  // allows either ENOTEMPTY or EEXIST for that case, and ENOENT means the folder is already gone;
  // none of them deserves a warning.
  if (::rmdir(config_.Registry.ConfigPath.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
    logger_->Warn(fmt::sprintf("Failed to remove registry config folder: %s", errnoText(errno)));
  if (auto s = files.Remove(config_.Registry.ServicePath, may); !s)
    logger_->Warn("Failed to remove service file: " + s.error().message());
  // Runs after the unit file is removed, so that systemd drops its loaded copy.
  if (auto s = utils::ExecuteCommand(runner_, "systemctl", {"daemon-reload"}); !s) {
    logger_->Warn(fmt::sprintf("Failed to reload systemd: %s", s.error().message()));
  }
  if (!removed) return failWrap("failed to remove registry binary", removed.error());
  logger_->Info("Registry uninstalled successfully");
  return {};
}

}  // namespace kv::core

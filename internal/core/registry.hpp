// The local image registry: its binary, config.yml and registry.service,
// installed as a systemd service and removed again.
#pragma once

#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/core/program.hpp"
#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/logger/logger.hpp"
#include "internal/pkg/utils/process.hpp"

namespace kv::core {

// The registry's own config.yml.
struct RegistryServiceConfig {
  struct LogFieldsSection {
    std::string Service;
  };
  struct LogSection {
    LogFieldsSection Fields;
  };
  struct FilesystemSection {
    std::string RootDirectory;
  };
  struct CacheSection {
    std::string BlobDescriptor;
  };
  struct DeleteSection {
    bool Enabled = false;
  };
  struct StorageSection {
    FilesystemSection Filesystem;
    CacheSection Cache;
    DeleteSection Delete;
  };
  struct HTTPSection {
    std::string Addr;
    std::map<std::string, std::vector<std::string>> Headers;
  };
  struct StorageDriverSection {
    bool Enabled = false;
    std::string Interval;
    int Threshold = 0;
  };
  struct HealthSection {
    StorageDriverSection StorageDriver;
  };

  std::string Version;
  LogSection Log;
  StorageSection Storage;
  HTTPSection HTTP;
  HealthSection Health;
};

// The YAML text of config.yml: four-space indentation, keys in a fixed order.
[[nodiscard]] Result<std::string> encodeRegistryConfig(const RegistryServiceConfig& cfg);
// Reads config.yml text; keys it lacks stay empty.
[[nodiscard]] Result<RegistryServiceConfig> decodeRegistryConfig(const std::string& text);

class RegistryManager {
 public:
  RegistryManager(const config::Config& config, std::shared_ptr<logger::Logger> logger,
                  utils::ProcessRunner& runner = utils::DefaultRunner());

  // Does nothing when <bin_path>/registry exists.
  [[nodiscard]] Status InstallRegistry(bool offline);
  // Never fails: every problem is a warning.
  // Leaves files that `may` refuses; the config folder goes only when
  // nothing else is in it.
  Status UninstallRegistry(const std::function<bool(const std::string&)>& may = nullptr);

  // The configuration this installer writes, from the registry settings.
  RegistryServiceConfig serviceConfig() const;
  std::string systemdUnit() const;

  [[nodiscard]] Status GenerateConfig();
  [[nodiscard]] Result<RegistryServiceConfig> ReadConfig();
  [[nodiscard]] Status GenerateSystemdConfig();
  [[nodiscard]] Status StartService();
  [[nodiscard]] Status StopService();

  // The bundle's files as verified: what an offline install takes from it
  // must hash to them.
  void UseVerifiedFiles(std::shared_ptr<const VerifiedFiles> files) { verified_ = std::move(files); }

 private:
  [[nodiscard]] Status installRegistryOffline();
  [[nodiscard]] Status installRegistryOnline();
  std::string binaryPath() const;
  std::string configFile() const;

  const config::Config& config_;
  std::shared_ptr<logger::Logger> logger_;
  std::mutex mutex_;  // held for a whole install or uninstall
  utils::ProcessRunner& runner_;
  std::shared_ptr<const VerifiedFiles> verified_;
};

}  // namespace kv::core

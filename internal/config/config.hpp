// The tool's one configuration record, read from configs/config.yaml.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/logger/logger.hpp"

namespace kv::config {

struct DockerConfig {
  std::string Version;
  std::string RegistryMirror;
  std::string InsecureRegistry;
  std::string DataRoot;
  std::string BinRoot;
  std::string ConfigPath;
  std::string SystemdService;
  bool operator==(const DockerConfig&) const = default;
};

struct RegistryConfig {
  std::string Version;
  long long Port = 0;
  std::string DataPath;
  std::string BinPath;
  std::string ConfigPath;
  std::string SystemdService;
  std::string ServicePath;
  std::string DownloadURL;
  bool operator==(const RegistryConfig&) const = default;
};

struct BackupConfig {
  std::string Path;
  long long RetentionDays = 0;
  long long KeepMin = 0;  // backups retention always keeps, the newest among them
  bool operator==(const BackupConfig&) const = default;
};

// How an offline install trusts its bundle: the verify mode (always,
// if-signed, never) and public key files trusted beside those in
// /etc/korvanta/trusted-keys/.
struct BundleConfig {
  std::string Verify;
  std::optional<std::vector<std::string>> TrustedKeys;
  bool operator==(const BundleConfig&) const = default;
};

struct LogConfig {
  std::string Level;
  std::string Format;
  std::string Output;
  bool operator==(const LogConfig&) const = default;
};

// A list "counts as empty" only when the file does not give it at all, so
// presence is kept apart from the items.
struct SystemConfig {
  std::optional<std::vector<std::string>> RequiredDeps;
  std::optional<std::vector<std::string>> OptionalDeps;
  bool operator==(const SystemConfig&) const = default;
};

struct DownloadConfig {
  std::string BaseURL;
  std::string ImagesPath;
  std::optional<std::vector<std::string>> Images;
  std::string RegistryHost;
  std::string RegistryNamespace;
  std::string RegistryUsername;
  std::string RegistryPassword;
  std::map<std::string, std::string> Checksums;  // "x86_64/jq" -> md5 hex
  bool operator==(const DownloadConfig&) const = default;
};

struct AppConfig {
  std::string TLSKeyFile;
  std::string TLSCertFile;
  std::string DBPassword;
  long long KeepReleases = 0;   // releases kept on the host for rollback
  long long HealthTimeout = 0;  // seconds the health gate waits
  // Seconds everything must stay healthy before the gate passes: an
  // application that crashes a little after it starts is not deployed. 0 is
  // a setting of its own (pass on the first good look), so the default is
  // set here rather than in place of a zero.
  long long HealthSettle = 10;
  std::string HealthURL;        // answers 2xx when the application is up; empty: not asked
  // The project's compose files, as docker-compose -f takes them, merged in
  // order; empty: the names docker-compose itself looks for.
  std::vector<std::string> ComposeFiles;
  // Database services whose image has another name: service -> engine
  // (mysql, mariadb, percona, postgresql).
  std::map<std::string, std::string> Databases;
  bool operator==(const AppConfig&) const = default;
};

struct Config {
  DockerConfig Docker;
  RegistryConfig Registry;
  BackupConfig Backup;
  BundleConfig Bundle;
  LogConfig Log;
  SystemConfig System;
  DownloadConfig Download;
  AppConfig App;

  bool operator==(const Config&) const = default;

  // Fills defaults, then validates.
  [[nodiscard]] Status Validate();

  const std::string& GetDockerVersion() const { return Docker.Version; }
  long long GetRegistryPort() const { return Registry.Port; }
  std::vector<std::string> GetRequiredDeps() const { return System.RequiredDeps.value_or(std::vector<std::string>{}); }
  std::vector<std::string> GetOptionalDeps() const { return System.OptionalDeps.value_or(std::vector<std::string>{}); }
  const std::string& GetBackupPath() const { return Backup.Path; }
  const std::string& GetLogLevel() const { return Log.Level; }
  // The log section as the logger applies it. REQUIRES: a validated record;
  // a name the logger does not know keeps the logger's own default.
  logger::Settings LoggerSettings() const;
  // The local registry as the engine, pushes and images name it:
  // "127.0.0.1:<registry.port>" (it listens on loopback only).
  std::string RegistryAddress() const { return "127.0.0.1:" + std::to_string(Registry.Port); }
  // Its base URL for HTTP checks: "http://127.0.0.1:<registry.port>".
  std::string RegistryBaseURL() const { return "http://" + RegistryAddress(); }
  // Where the engine's files go, from the docker section.
  std::string DaemonConfigPath() const { return Docker.ConfigPath + "/daemon.json"; }
  std::string DockerUnitPath() const { return "/etc/systemd/system/" + Docker.SystemdService + ".service"; }
  std::string DockerArchiveName() const { return "docker-" + Docker.Version + ".tgz"; }
  // The configured images ("name#tag"), empty when the list is empty.
  std::vector<std::string> GetImages() const { return Download.Images.value_or(std::vector<std::string>{}); }
};

// Placeholders for the operator's own endpoints; every one is a setting.
inline constexpr const char* kDefaultRegistryMirror = "https://mirror.registry.example.com";
inline constexpr const char* kDefaultDownloadURL = "https://mirror.korvanta.example.com/pellomar";
// The architecture folder the tool is built for: offline files and mirror paths.
#if defined(__aarch64__)
inline constexpr const char* kArchFolder = "aarch64";
#else
inline constexpr const char* kArchFolder = "x86_64";
#endif

[[nodiscard]] Result<Config> Load(const std::string& path);
[[nodiscard]] Status GenerateDefaultConfig(const std::string& path);
[[nodiscard]] Status SaveConfig(const Config& cfg, const std::string& path);

void setDefaultConfig(Config& cfg);
[[nodiscard]] Status validateConfig(const Config& cfg);

// Read-only views for `config view` and `config validate`.

// The record as YAML in the file's layout, every key after defaults, with
// download.registry_password and app.db_password masked when set.
std::string MaskedYAML(const Config& cfg);

// Every problem of the file at path, each naming its key; empty when Load
// accepts it. Load stops at the first problem; here each key the file gives
// is read alone over the defaults, so one bad key does not hide the next.
// A file that cannot be read or parsed gives that one problem.
std::vector<Error> Problems(const std::string& path);

}  // namespace kv::config

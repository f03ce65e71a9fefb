#include "internal/config/config_checks.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/config/config.hpp"

namespace kv::config {
namespace fs = std::filesystem;

namespace {

constexpr char kRegistryContext[] = "invalid registry configuration";

// The value as one line, quoted, whatever it holds.
std::string quoted(const std::string& value) {
  return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// "<key>: "<value>" <what is wrong>": every refusal names the key and value.
Error refusal(std::string_view key, const std::string& value, std::string_view wrong) {
  return Error(fmt::format("{}: {} {}", key, quoted(value), wrong));
}

// Older rules keep their text in front, so messages read as before up to it.
Status requireAbsolute(std::string_view what, std::string_view key, const std::string& value) {
  if (!value.empty() && value.front() == '/') return {};
  Error why = value.empty() ? Error(fmt::format("{} is empty", key)) : refusal(key, value, "is relative");
  return failWrap(fmt::format("{} must be an absolute path", what), why);
}

// The tool creates, writes and removes below these paths as root, so none may
// step out through ".." or point into the kernel's own file systems.
Status checkPath(std::string_view key, const std::string& value) {
  // A line feed in a path that goes into a unit file would add a directive
  // to a unit that runs as root.
  if (std::any_of(value.begin(), value.end(), [](unsigned char c) { return std::iscntrl(c); })) {
    return std::unexpected(refusal(key, value, "holds a control character"));
  }
  const fs::path path(value);
  for (const auto& part : path) {
    if (part == "..") return std::unexpected(refusal(key, value, "has a \"..\" component"));
  }
  const fs::path normal = path.lexically_normal();
  auto top = normal.begin();
  if (!normal.has_root_directory() || ++top == normal.end()) return {};
  for (const char* kernel : {"proc", "sys", "dev"}) {
    if (*top == kernel) return std::unexpected(refusal(key, value, fmt::format("is under /{}", kernel)));
  }
  return {};
}

// The paths a unit file's command line carries: quotes and backslashes
// would change how systemd splits it.
Status checkUnitPath(std::string_view key, const std::string& value) {
  KV_TRY(checkPath(key, value));
  if (value.find_first_of("\"\\") != std::string::npos) {
    return std::unexpected(refusal(key, value, "holds a quote or a backslash, which a systemd unit cannot carry"));
  }
  return {};
}

// systemctl takes the name as one unit: no folder part, no word break.
Status checkUnitName(std::string_view key, const std::string& value) {
  if (value.empty()) return failf("%s is empty: it must name a systemd unit", std::string(key));
  if (value.find('/') != std::string::npos) {
    return std::unexpected(refusal(key, value, "is not a unit name: it holds a \"/\""));
  }
  const bool blank =
      std::any_of(value.begin(), value.end(), [](unsigned char c) { return std::isspace(c) || std::iscntrl(c); });
  if (blank) return std::unexpected(refusal(key, value, "is not a unit name: it holds white space"));
  return {};
}

template <class T, std::size_t N>
Status requireOneOf(std::string_view rule, std::string_view key, const std::string& value,
                    const logger::Named<T> (&names)[N]) {
  if (logger::FromName(names, value)) return {};
  std::string allowed;
  for (const auto& n : names) allowed += (allowed.empty() ? "" : ", ") + std::string(n.name);
  return failWrap(rule, refusal(key, value, "is not one of " + allowed));
}

// Whole numbers are read as 64 bits and used as days, seconds and counts:
// past these bounds they would wrap in a time or a narrower type (a
// retention of a million days ends before the epoch, so everything expires).
constexpr long long kMaxRetentionDays = 36500;
constexpr long long kMaxKeepMin = 100000;
constexpr long long kMaxKeepReleases = 1000;
constexpr long long kMaxHealthTimeout = 86400;

Status inRange(std::string_view key, long long value, long long low, long long high) {
  if (value >= low && value <= high) return {};
  return failf("%s: %d is not between %d and %d", std::string(key), value, low, high);
}

Status validateRegistryPort(long long port) {
  if (port >= 1 && port <= 65535) return {};
  return failWrap("invalid registry port", Error(fmt::format("registry.port: {} is not between 1 and 65535", port)));
}

Status validateDockerConfig(const DockerConfig& d) {
  if (d.Version.empty()) return fail("docker version is required");
  if (!d.DataRoot.empty()) KV_TRY(requireAbsolute("docker data root", "docker.data_root", d.DataRoot));
  if (!d.BinRoot.empty()) KV_TRY(requireAbsolute("docker binary root", "docker.bin_root", d.BinRoot));
  if (!d.ConfigPath.empty()) KV_TRY(requireAbsolute("docker config path", "docker.config_path", d.ConfigPath));
  KV_TRY(checkPath("docker.data_root", d.DataRoot));
  KV_TRY(checkUnitPath("docker.bin_root", d.BinRoot));
  KV_TRY(checkUnitPath("docker.config_path", d.ConfigPath));
  return checkUnitName("docker.systemd_service", d.SystemdService);
}

Status validateRegistryConfig(const RegistryConfig& r) {
  if (r.Version.empty()) return fail("registry version is required");
  KV_TRY(validateRegistryPort(r.Port));
  if (r.DataPath.empty()) return fail("registry data path is required");
  if (r.BinPath.empty()) return fail("registry binary path is required");
  if (r.DownloadURL.empty()) return fail("registry download URL is required");
  KV_TRY(requireAbsolute("registry data path", "registry.data_path", r.DataPath));
  KV_TRY(requireAbsolute("registry binary path", "registry.bin_path", r.BinPath));
  KV_TRY(requireAbsolute("registry config path", "registry.config_path", r.ConfigPath));
  KV_TRY(requireAbsolute("registry service path", "registry.service_path", r.ServicePath));
  KV_TRY(checkPath("registry.data_path", r.DataPath));
  KV_TRY(checkUnitPath("registry.bin_path", r.BinPath));
  KV_TRY(checkUnitPath("registry.config_path", r.ConfigPath));
  KV_TRY(checkPath("registry.service_path", r.ServicePath));
  return checkUnitName("registry.systemd_service", r.SystemdService);
}

Status validateSystemConfig(const SystemConfig& s) {
  if (!s.RequiredDeps || s.RequiredDeps->empty()) return fail("at least one required dependency must be specified");
  return {};
}

// The backup folder may be relative to the working directory ("backups").
Status validateBackupConfig(const BackupConfig& b) {
  if (b.Path.empty()) return fail("backup path is required");
  if (b.RetentionDays < 0) return fail("backup retention days must be non-negative");
  if (b.KeepMin < 0) return fail("backup keep_min must be non-negative");
  KV_TRY(inRange("backup.retention_days", b.RetentionDays, 0, kMaxRetentionDays));
  KV_TRY(inRange("backup.keep_min", b.KeepMin, 0, kMaxKeepMin));
  return checkPath("backup.path", b.Path);
}

// The release a deploy replaces must stay to roll back to.
Status validateAppConfig(const AppConfig& a) {
  if (a.KeepReleases < 2)
    return fail("app keep_releases must be at least 2: the current release and the one before it");
  if (a.HealthTimeout < 1) return fail("app health_timeout must be at least 1 second");
  KV_TRY(inRange("app.keep_releases", a.KeepReleases, 2, kMaxKeepReleases));
  KV_TRY(inRange("app.health_timeout", a.HealthTimeout, 1, kMaxHealthTimeout));
  KV_TRY(inRange("app.health_settle", a.HealthSettle, 0, kMaxHealthTimeout));
  if (!a.HealthURL.empty() && !a.HealthURL.starts_with("http://") && !a.HealthURL.starts_with("https://")) {
    return fail("app health_url must be an http:// or https:// URL");
  }
  for (const auto& f : a.ComposeFiles) KV_TRY(checkPath("app.compose_file", f));
  for (const auto& [service, engine] : a.Databases) {
    std::string e = engine;
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
    if (e != "mysql" && e != "mariadb" && e != "percona" && e != "postgres" && e != "postgresql") {
      return failf("app.databases.%s: %s is not one of mysql, mariadb, percona, postgresql", service, engine);
    }
  }
  return {};
}

Status validateBundleConfig(const BundleConfig& b) {
  if (b.Verify != "always" && b.Verify != "if-signed" && b.Verify != "never") {
    return failWrap("invalid bundle verify mode",
                    refusal("bundle.verify", b.Verify, "is not one of always, if-signed, never"));
  }
  for (const auto& key : b.TrustedKeys.value_or(std::vector<std::string>{}))
    KV_TRY(checkPath("bundle.trusted_keys", key));
  return {};
}

Status validateLogConfig(const LogConfig& l) {
  KV_TRY(requireOneOf("invalid log level", "log.level", l.Level, logger::kLevelNames));
  KV_TRY(requireOneOf("invalid log format", "log.format", l.Format, logger::kFormatNames));
  return requireOneOf("invalid log output", "log.output", l.Output, logger::kOutputNames);
}

}  // namespace

Status validateGivenRegistryPort(long long port) {
  KV_TRY_WRAP(validateRegistryPort(port), kRegistryContext);
  return {};
}

Status validateConfig(const Config& c) {
  KV_TRY_WRAP(validateDockerConfig(c.Docker), "invalid docker configuration");
  KV_TRY_WRAP(validateRegistryConfig(c.Registry), kRegistryContext);
  KV_TRY_WRAP(validateSystemConfig(c.System), "invalid system configuration");
  KV_TRY_WRAP(validateBackupConfig(c.Backup), "invalid backup configuration");
  KV_TRY_WRAP(validateAppConfig(c.App), "invalid app configuration");
  KV_TRY_WRAP(validateBundleConfig(c.Bundle), "invalid bundle configuration");
  KV_TRY_WRAP(validateLogConfig(c.Log), "invalid log configuration");
  return {};
}

}  // namespace kv::config

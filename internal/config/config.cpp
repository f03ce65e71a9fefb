#include "internal/config/config.hpp"

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <sstream>

#include "internal/config/config_checks.hpp"
#include "internal/config/config_comments.hpp"
#include "internal/config/config_decode.hpp"
#include "internal/pkg/utils/files.hpp"
#include "internal/pkg/utils/redact.hpp"
#include "internal/pkg/utils/yaml.hpp"

namespace kv::config {
namespace fs = std::filesystem;

namespace {

// The one store of the process: what Load read, and what SaveConfig merges
// into and writes. Keys are kept lower-case so look-ups ignore case.
YAML::Node& store() {
  static YAML::Node node(YAML::NodeType::Map);
  return node;
}

// The log file records every step and what went wrong at info; the terminal
// shows only fatal lines unless -v asks for more, whatever the level.
void setLogDefaults(LogConfig& l) {
  if (l.Level.empty()) l.Level = "info";
  if (l.Format.empty()) l.Format = "text";
  if (l.Output.empty()) l.Output = "both";
}

void setSystemDefaults(Config& c) {
  if (!c.System.RequiredDeps) c.System.RequiredDeps = std::vector<std::string>{"tar", "unzip", "git", "wget", "curl"};
  if (!c.System.OptionalDeps) c.System.OptionalDeps = std::vector<std::string>{"vim"};
}

std::vector<std::string> defaultImages() {
  return {"node-base#20-alpine", "nginx#1.26-alpine", "mysql#8.0.37", "node#20-alpine"};
}

std::string defaultBaseURL() { return std::string(kDefaultDownloadURL) + "/x86_64"; }

// The keys a written file holds; everything else comes from defaults.
YAML::Node structToMap(const Config& c) {
  YAML::Node m(YAML::NodeType::Map);
  m["docker"]["version"] = c.Docker.Version;
  m["docker"]["registry_mirror"] = c.Docker.RegistryMirror;
  m["docker"]["insecure_registry"] = c.Docker.InsecureRegistry;
  m["docker"]["data_root"] = c.Docker.DataRoot;
  m["docker"]["bin_root"] = c.Docker.BinRoot;
  m["docker"]["config_path"] = c.Docker.ConfigPath;
  m["docker"]["systemd_service"] = c.Docker.SystemdService;
  m["registry"]["port"] = c.Registry.Port;
  m["registry"]["data_path"] = c.Registry.DataPath;
  m["registry"]["bin_path"] = c.Registry.BinPath;
  m["registry"]["config_path"] = c.Registry.ConfigPath;
  m["registry"]["systemd_service"] = c.Registry.SystemdService;
  m["log"]["level"] = c.Log.Level;
  m["log"]["format"] = c.Log.Format;
  m["log"]["output"] = c.Log.Output;
  m["system"]["required_deps"] = c.GetRequiredDeps();
  m["system"]["optional_deps"] = c.GetOptionalDeps();
  m["download"]["base_url"] = c.Download.BaseURL;
  m["download"]["images_path"] = c.Download.ImagesPath;
  m["download"]["images"] = c.GetImages();
  return m;
}

void merge(YAML::Node into, const YAML::Node& from) {
  for (const auto& kv : from) {
    const std::string key = kv.first.as<std::string>();
    if (kv.second.IsMap() && into[key] && into[key].IsMap()) {
      merge(into[key], kv.second);
    } else {
      into[key] = YAML::Clone(kv.second);
    }
  }
}

// Alphabetical keys at every level, four-space indentation, block lists.
void emitSorted(YAML::Emitter& out, const YAML::Node& n) {
  if (n.IsMap()) {
    std::map<std::string, YAML::Node> sorted;
    for (const auto& kv : n) sorted.emplace(kv.first.as<std::string>(), kv.second);
    out << YAML::BeginMap;
    for (const auto& [k, v] : sorted) {
      out << YAML::Key << k << YAML::Value;
      emitSorted(out, v);
    }
    out << YAML::EndMap;
  } else if (n.IsSequence()) {
    out << YAML::BeginSeq;
    for (const auto& item : n) emitSorted(out, item);
    out << YAML::EndSeq;
  } else if (n.IsNull()) {
    out << YAML::Null;
  } else {
    out << n;
  }
}

// yaml-cpp pads a block sequence's "-" to the indentation width ("-   a");
// the file's layout is the usual "- a" under the parent key's indentation.
std::string foldSequenceIndicators(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    size_t indent = line.find_first_not_of(' ');
    if (indent != std::string::npos && line.compare(indent, 4, "-   ") == 0) {
      line = line.substr(0, indent) + "- " + line.substr(indent + 4);
    }
    out += line;
    if (end < text.size()) out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace

void setDefaultConfig(Config& c) {
  auto def = [](std::string& field, const char* value) {
    if (field.empty()) field = value;
  };
  def(c.Docker.Version, "28.0.0");
  def(c.Docker.RegistryMirror, kDefaultRegistryMirror);
  def(c.Docker.InsecureRegistry, "127.0.0.1:5000");
  def(c.Docker.DataRoot, "/data/docker");
  def(c.Docker.BinRoot, "/usr/local/bin");
  def(c.Docker.ConfigPath, "/etc/docker");
  def(c.Docker.SystemdService, "docker");

  def(c.Registry.Version, "2.8.3");
  if (c.Registry.Port == 0) c.Registry.Port = 5000;
  def(c.Registry.DataPath, "/data/docker-registry");
  def(c.Registry.BinPath, "/usr/local/bin");
  def(c.Registry.ConfigPath, "/etc/docker/registry");
  def(c.Registry.ServicePath, "/etc/systemd/system/registry.service");
  def(c.Registry.SystemdService, "registry");
  def(c.Registry.DownloadURL, kDefaultDownloadURL);

  setSystemDefaults(c);

  def(c.Backup.Path, "backups");
  if (c.Backup.RetentionDays == 0) c.Backup.RetentionDays = 7;
  if (c.Backup.KeepMin == 0) c.Backup.KeepMin = 3;
  if (c.App.KeepReleases == 0) c.App.KeepReleases = 5;
  if (c.App.HealthTimeout == 0) c.App.HealthTimeout = 120;

  def(c.Bundle.Verify, "if-signed");

  setLogDefaults(c.Log);

  if (c.Download.BaseURL.empty()) c.Download.BaseURL = defaultBaseURL();
  def(c.Download.ImagesPath, "images");
  if (!c.Download.Images) c.Download.Images = defaultImages();
}

Status Config::Validate() {
  setDefaultConfig(*this);
  return validateConfig(*this);
}

logger::Settings Config::LoggerSettings() const {
  logger::Settings s;
  s.fileLevel = logger::FromName(logger::kLevelNames, Log.Level).value_or(s.fileLevel);
  s.format = logger::FromName(logger::kFormatNames, Log.Format).value_or(s.format);
  s.output = logger::FromName(logger::kOutputNames, Log.Output).value_or(s.output);
  return s;
}

namespace {

// The configuration is small; anything larger is not one.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

// The file as a document. Aliases make a few bytes of YAML stand for an
// exponential tree that the key folding below would copy out; the
// configuration never needs one. Every reader of the file goes through here.
Result<YAML::Node> readDocument(const std::string& path) {
  auto text = utils::ReadRegularFile(path, kMaxConfigBytes);
  if (!text) return failWrap("failed to read config file", text.error());
  auto doc = utils::ParseYaml(*text, {.aliases = false, .what = "the configuration"});
  if (!doc) return failWrap("failed to read config file", doc.error());
  return doc;
}

}  // namespace

Result<Config> Load(const std::string& path) {
  Config c;
  KV_ASSIGN_OR_RETURN(YAML::Node original, readDocument(path));
  if (!original.IsNull() && !original.IsMap()) {
    return failWrap("failed to read config file", Error("the file does not hold a YAML mapping"));
  }
  YAML::Node folded = original.IsNull() ? YAML::Node(YAML::NodeType::Map) : foldKeys(original);
  store() = YAML::Clone(folded);
  try {
    KV_TRY_WRAP(decode(folded, original, c), "failed to unmarshal config");
  } catch (const YAML::Exception& e) {
    return failWrap("failed to unmarshal config", Error(e.what()));
  }
  if (c.Registry.Port == 0 && given(folded, "registry", "port")) {
    KV_TRY_WRAP(validateGivenRegistryPort(0), "config validation failed");
  }
  setDefaultConfig(c);
  KV_TRY_WRAP(validateConfig(c), "config validation failed");
  return c;
}

Status SaveConfig(const Config& c, const std::string& path) {
  fs::path dir = fs::path(path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return failWrap("failed to create config directory", Error(ec.message()));
  }
  merge(store(), structToMap(c));
  YAML::Emitter out;
  out.SetIndent(4);
  out.SetMapFormat(YAML::Block);
  out.SetSeqFormat(YAML::Block);
  emitSorted(out, store());
  if (!out.good()) return failWrap("failed to write config", Error(out.GetLastError()));
  const std::string text = Annotated(foldSequenceIndicators(out.c_str()), c);
  // Operators keep registry and database passwords here: owner-only.
  KV_TRY_WRAP(utils::WriteFileAtomic(path, text, 0600, /*keepMode=*/true), "failed to write config");
  return {};
}

Status GenerateDefaultConfig(const std::string& path) {
  Config c;
  c.Docker = {"28.0.0",         kDefaultRegistryMirror, "127.0.0.1:5000", "/data/docker",
              "/usr/local/bin", "/etc/docker",          "docker"};
  c.Registry.Version = "2.8.3";
  c.Registry.Port = 5000;
  c.Registry.DataPath = "/data/docker-registry";
  c.Registry.BinPath = "/usr/local/bin";
  c.Registry.ConfigPath = "/etc/docker/registry";
  c.Registry.ServicePath = "/etc/systemd/system/registry.service";
  c.Registry.SystemdService = "registry";
  c.System.RequiredDeps = std::vector<std::string>{"tar", "unzip", "git", "wget", "curl"};
  c.System.OptionalDeps = std::vector<std::string>{"vim"};
  setLogDefaults(c.Log);
  c.Download.BaseURL = defaultBaseURL();
  c.Download.ImagesPath = "images";
  c.Download.Images = defaultImages();
  return SaveConfig(c, path);
}

// ---- read-only views: `config view` and `config validate` ----

namespace {

std::string masked(const std::string& secret) { return secret.empty() ? secret : "********"; }

// Every field of the record, where structToMap holds only the keys a
// written file keeps.
YAML::Node effectiveMap(const Config& c) {
  YAML::Node m = structToMap(c);
  m["registry"]["version"] = c.Registry.Version;
  m["registry"]["service_path"] = c.Registry.ServicePath;
  m["registry"]["download_url"] = c.Registry.DownloadURL;
  m["backup"]["path"] = c.Backup.Path;
  m["backup"]["retention_days"] = c.Backup.RetentionDays;
  m["backup"]["keep_min"] = c.Backup.KeepMin;
  m["bundle"]["verify"] = c.Bundle.Verify;
  m["bundle"]["trusted_keys"] = YAML::Node(YAML::NodeType::Sequence);
  for (const auto& k : c.Bundle.TrustedKeys.value_or(std::vector<std::string>{}))
    m["bundle"]["trusted_keys"].push_back(k);
  m["download"]["registry_host"] = c.Download.RegistryHost;
  m["download"]["registry_namespace"] = c.Download.RegistryNamespace;
  m["download"]["registry_username"] = c.Download.RegistryUsername;
  m["download"]["registry_password"] = masked(c.Download.RegistryPassword);
  // None by default; the emitter would draw an empty map as "{}" on a line of its own.
  for (const auto& [file, digest] : c.Download.Checksums) m["download"]["checksums"][file] = digest;
  m["app"]["tls_key_file"] = c.App.TLSKeyFile;
  m["app"]["tls_cert_file"] = c.App.TLSCertFile;
  m["app"]["db_password"] = masked(c.App.DBPassword);
  m["app"]["keep_releases"] = c.App.KeepReleases;
  m["app"]["health_timeout"] = c.App.HealthTimeout;
  m["app"]["health_settle"] = c.App.HealthSettle;
  m["app"]["health_url"] = utils::RedactURLCredentials(c.App.HealthURL);
  // None by default, as checksums.
  for (const auto& f : c.App.ComposeFiles) m["app"]["compose_file"].push_back(f);
  for (const auto& [service, engine] : c.App.Databases) m["app"]["databases"][service] = engine;
  return m;
}

// What Load does with a parsed document: decode, defaults, rules.
Status checkDocument(const YAML::Node& original) {
  Config c;
  const YAML::Node folded = foldKeys(original);
  KV_TRY(decode(folded, original, c));
  if (c.Registry.Port == 0 && given(folded, "registry", "port")) KV_TRY(validateGivenRegistryPort(0));
  setDefaultConfig(c);
  return validateConfig(c);
}

// The document's keys one at a time; a section that holds no keys is checked
// whole. Each problem names its key as the file writes it
// ("system.required_deps: ...") unless the rule's message already does.
std::vector<Error> problemsByKey(const YAML::Node& original) {
  std::vector<Error> problems;
  auto check = [&](const YAML::Node& one, const std::string& key) {
    auto s = checkDocument(one);
    if (s) return;
    const bool named = s.error().message().find(key) != std::string::npos;
    problems.push_back(named ? s.error() : wrap(key, s.error()));
  };
  for (const auto& section : original) {
    const std::string name = section.first.as<std::string>();
    if (!section.second.IsMap()) {
      YAML::Node one(YAML::NodeType::Map);
      one[name] = section.second;
      check(one, name);
      continue;
    }
    for (const auto& key : section.second) {
      const std::string keyName = key.first.as<std::string>();
      YAML::Node one(YAML::NodeType::Map);
      one[name][keyName] = key.second;
      check(one, name + "." + keyName);
    }
  }
  return problems;
}

}  // namespace

std::string MaskedYAML(const Config& c) {
  YAML::Emitter out;
  out.SetIndent(4);
  out.SetMapFormat(YAML::Block);
  out.SetSeqFormat(YAML::Block);
  emitSorted(out, effectiveMap(c));
  return foldSequenceIndicators(out.c_str()) + "\n";
}

std::vector<Error> Problems(const std::string& path) {
  auto whole = Load(path);
  std::vector<Error> problems;
  if (whole) {
    // The folders also answer to the host: where they lead and what they
    // would share.
    std::error_code ec;
    for (auto& p : FolderProblems(*whole, std::filesystem::current_path(ec).string(), ResolveExisting))
      problems.emplace_back(std::move(p));
    return problems;
  }
  // The document Load refused is never walked key by key: a read or parse
  // failure (an alias included) is the one problem.
  try {
    auto original = readDocument(path);
    if (original && original->IsMap()) problems = problemsByKey(*original);
  } catch (const YAML::Exception&) {
    problems.clear();
  }
  // Load's own reason when the keys alone show none (a read or parse failure).
  if (problems.empty()) problems.push_back(whole.error());
  return problems;
}

}  // namespace kv::config

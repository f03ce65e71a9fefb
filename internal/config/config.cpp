#include "internal/config/config.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "internal/pkg/utils/system.hpp"

namespace kv::config {
namespace fs = std::filesystem;

namespace {

// The one store of the process: what Load read, and what SaveConfig merges
// into and writes. Keys are kept lower-case so look-ups ignore case.
YAML::Node& store() {
  static YAML::Node node(YAML::NodeType::Map);
  return node;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Copies a parsed document with every mapping key folded to lower case.
YAML::Node foldKeys(const YAML::Node& in) {
  if (in.IsMap()) {
    YAML::Node out(YAML::NodeType::Map);
    for (const auto& kv : in) out[lower(kv.first.as<std::string>())] = foldKeys(kv.second);
    return out;
  }
  if (in.IsSequence()) {
    YAML::Node out(YAML::NodeType::Sequence);
    for (const auto& item : in) out.push_back(foldKeys(item));
    return out;
  }
  return YAML::Clone(in);
}

// Decoding that is lenient where the conversion is clean, as operators write
// numbers in quotes and lists as "a,b".
class Decoder {
 public:
  explicit Decoder(const YAML::Node& root) : root_(root) {}

  Status text(const char* section, const char* key, std::string& out) {
    YAML::Node n = get(section, key);
    if (!n || n.IsNull()) return {};
    if (!n.IsScalar()) return failf("'%s.%s' expected a text value", section, key);
    out = n.Scalar();
    return {};
  }

  Status integer(const char* section, const char* key, long long& out) {
    YAML::Node n = get(section, key);
    if (!n || n.IsNull()) return {};
    if (!n.IsScalar()) return failf("'%s.%s' expected an integer", section, key);
    std::string s = n.Scalar();
    auto trimmed = trim(s);
    long long v = 0;
    auto [p, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), v);
    if (ec == std::errc() && p == trimmed.data() + trimmed.size() && !trimmed.empty()) {
      out = v;
      return {};
    }
    // A whole number written as a float (5000.0) converts cleanly.
    char* end = nullptr;
    std::string copy(trimmed);
    errno = 0;
    double d = std::strtod(copy.c_str(), &end);
    if (!copy.empty() && end == copy.c_str() + copy.size() && errno == 0 && std::isfinite(d) && d == std::floor(d) &&
        std::fabs(d) < 9.2e18) {
      out = static_cast<long long>(d);
      return {};
    }
    return failf("cannot parse '%s.%s' as int: invalid syntax \"%s\"", section, key, s);
  }

  Status list(const char* section, const char* key, std::optional<std::vector<std::string>>& out) {
    YAML::Node n = get(section, key);
    if (!n || n.IsNull()) return {};
    std::vector<std::string> items;
    if (n.IsSequence()) {
      for (const auto& item : n) {
        if (!item.IsScalar()) return failf("'%s.%s' expected a list of text", section, key);
        items.push_back(item.Scalar());
      }
    } else if (n.IsScalar()) {
      std::string s = n.Scalar();
      if (!s.empty()) {
        std::stringstream ss(s);
        std::string item;
        while (std::getline(ss, item, ',')) items.push_back(item);
        if (s.back() == ',') items.emplace_back();
      }
    } else {
      return failf("'%s.%s' expected a list of text", section, key);
    }
    out = std::move(items);
    return {};
  }

  Status textMap(const char* section, const char* key, std::map<std::string, std::string>& out) {
    // Map keys are file paths: taken whole and as written.
    YAML::Node n = getRaw(section, key);
    if (!n || n.IsNull()) return {};
    if (!n.IsMap()) return failf("'%s.%s' expected a map", section, key);
    for (const auto& kv : n) {
      if (!kv.second.IsScalar()) return failf("'%s.%s' expected text values", section, key);
      out[kv.first.as<std::string>()] = kv.second.Scalar();
    }
    return {};
  }

 private:
  static std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  }

  YAML::Node get(const char* section, const char* key) {
    YAML::Node sec = root_[section];
    if (!sec || !sec.IsMap()) return YAML::Node();
    return sec[key];
  }

  // For checksums: the section key folded, the inner keys as written.
  YAML::Node getRaw(const char* section, const char* key) { return get(section, key); }

  const YAML::Node& root_;
};

Status decode(const YAML::Node& root, const YAML::Node& original, Config& c) {
  Decoder d(root);
  KV_TRY(d.text("docker", "version", c.Docker.Version));
  KV_TRY(d.text("docker", "registry_mirror", c.Docker.RegistryMirror));
  KV_TRY(d.text("docker", "insecure_registry", c.Docker.InsecureRegistry));
  KV_TRY(d.text("docker", "data_root", c.Docker.DataRoot));
  KV_TRY(d.text("docker", "bin_root", c.Docker.BinRoot));
  KV_TRY(d.text("docker", "config_path", c.Docker.ConfigPath));
  KV_TRY(d.text("docker", "systemd_service", c.Docker.SystemdService));

  KV_TRY(d.text("registry", "version", c.Registry.Version));
  KV_TRY(d.integer("registry", "port", c.Registry.Port));
  KV_TRY(d.text("registry", "data_path", c.Registry.DataPath));
  KV_TRY(d.text("registry", "bin_path", c.Registry.BinPath));
  KV_TRY(d.text("registry", "config_path", c.Registry.ConfigPath));
  KV_TRY(d.text("registry", "systemd_service", c.Registry.SystemdService));
  KV_TRY(d.text("registry", "service_path", c.Registry.ServicePath));
  KV_TRY(d.text("registry", "download_url", c.Registry.DownloadURL));

  KV_TRY(d.text("backup", "path", c.Backup.Path));
  KV_TRY(d.integer("backup", "retention_days", c.Backup.RetentionDays));

  KV_TRY(d.text("log", "level", c.Log.Level));
  KV_TRY(d.text("log", "format", c.Log.Format));
  KV_TRY(d.text("log", "output", c.Log.Output));

  KV_TRY(d.list("system", "required_deps", c.System.RequiredDeps));
  KV_TRY(d.list("system", "optional_deps", c.System.OptionalDeps));

  KV_TRY(d.text("download", "base_url", c.Download.BaseURL));
  KV_TRY(d.text("download", "images_path", c.Download.ImagesPath));
  KV_TRY(d.list("download", "images", c.Download.Images));
  KV_TRY(d.text("download", "registry_host", c.Download.RegistryHost));
  KV_TRY(d.text("download", "registry_namespace", c.Download.RegistryNamespace));
  KV_TRY(d.text("download", "registry_username", c.Download.RegistryUsername));
  KV_TRY(d.text("download", "registry_password", c.Download.RegistryPassword));

  // checksums keys are paths such as x86_64/jq: read them unfolded.
  if (original.IsMap()) {
    for (const auto& sec : original) {
      if (lower(sec.first.as<std::string>()) != "download" || !sec.second.IsMap()) continue;
      for (const auto& kv : sec.second) {
        if (lower(kv.first.as<std::string>()) != "checksums") continue;
        YAML::Node wrapper(YAML::NodeType::Map);
        wrapper["download"]["checksums"] = kv.second;
        Decoder raw(wrapper);
        KV_TRY(raw.textMap("download", "checksums", c.Download.Checksums));
      }
    }
  }

  KV_TRY(d.text("app", "tls_key_file", c.App.TLSKeyFile));
  KV_TRY(d.text("app", "tls_cert_file", c.App.TLSCertFile));
  KV_TRY(d.text("app", "db_password", c.App.DBPassword));
  return {};
}

void setSystemDefaults(Config& c) {
  if (!c.System.RequiredDeps) c.System.RequiredDeps = std::vector<std::string>{"tar", "unzip", "git", "wget", "curl"};
  if (!c.System.OptionalDeps) c.System.OptionalDeps = std::vector<std::string>{"vim"};
}

std::vector<std::string> defaultImages() {
  return {"node-base#20-alpine", "nginx#1.26-alpine", "mysql#8.0.37", "node#20-alpine"};
}

std::string defaultBaseURL() { return std::string(kDefaultDownloadURL) + "/x86_64"; }

bool absolute(const std::string& p) { return !p.empty() && p.front() == '/'; }

Status validateDockerConfig(const DockerConfig& d) {
  if (d.Version.empty()) return fail("docker version is required");
  if (!d.DataRoot.empty() && !absolute(d.DataRoot)) return fail("docker data root must be an absolute path");
  if (!d.BinRoot.empty() && !absolute(d.BinRoot)) return fail("docker binary root must be an absolute path");
  return {};
}

Status validateRegistryConfig(const RegistryConfig& r) {
  if (r.Version.empty()) return fail("registry version is required");
  if (r.Port < 1 || r.Port > 65535) return fail("invalid registry port");
  if (r.DataPath.empty()) return fail("registry data path is required");
  if (r.BinPath.empty()) return fail("registry binary path is required");
  if (r.DownloadURL.empty()) return fail("registry download URL is required");
  if (!absolute(r.DataPath)) return fail("registry data path must be an absolute path");
  if (!absolute(r.BinPath)) return fail("registry binary path must be an absolute path");
  if (!absolute(r.ConfigPath)) return fail("registry config path must be an absolute path");
  if (!absolute(r.ServicePath)) return fail("registry service path must be an absolute path");
  return {};
}

Status validateSystemConfig(const SystemConfig& s) {
  if (!s.RequiredDeps || s.RequiredDeps->empty()) return fail("at least one required dependency must be specified");
  return {};
}

Status validateBackupConfig(const BackupConfig& b) {
  if (b.Path.empty()) return fail("backup path is required");
  if (b.RetentionDays < 0) return fail("backup retention days must be non-negative");
  return {};
}

Status validateLogConfig(const LogConfig& l) {
  static const char* kLevels[] = {"debug", "info", "warn", "error", "fatal"};
  static const char* kFormats[] = {"json", "text", "plain"};
  if (std::find(std::begin(kLevels), std::end(kLevels), l.Level) == std::end(kLevels)) {
    return fail("invalid log level");
  }
  if (std::find(std::begin(kFormats), std::end(kFormats), l.Format) == std::end(kFormats)) {
    return fail("invalid log format");
  }
  return {};
}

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

  def(c.Log.Level, "info");
  def(c.Log.Format, "json");
  def(c.Log.Output, "console");

  if (c.Download.BaseURL.empty()) c.Download.BaseURL = defaultBaseURL();
  def(c.Download.ImagesPath, "images");
  if (!c.Download.Images) c.Download.Images = defaultImages();
}

Status validateConfig(const Config& c) {
  KV_TRY_WRAP(validateDockerConfig(c.Docker), "invalid docker configuration");
  KV_TRY_WRAP(validateRegistryConfig(c.Registry), "invalid registry configuration");
  KV_TRY_WRAP(validateSystemConfig(c.System), "invalid system configuration");
  KV_TRY_WRAP(validateBackupConfig(c.Backup), "invalid backup configuration");
  KV_TRY_WRAP(validateLogConfig(c.Log), "invalid log configuration");
  return {};
}

Status Config::Validate() {
  setDefaultConfig(*this);
  return validateConfig(*this);
}

namespace {

// The configuration is small; anything larger is not one.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

// Aliases make a few bytes of YAML stand for an exponential tree that the
// key folding below would copy out; the configuration never needs one.
class AliasRefuser : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override {
    throw YAML::ParserException(mark, "aliases (*name) are not allowed in the configuration");
  }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

}  // namespace

Result<Config> Load(const std::string& path) {
  Config c;
  YAML::Node original;
  auto text = utils::ReadRegularFile(path, kMaxConfigBytes);
  if (!text) return failWrap("failed to read config file", text.error());
  try {
    std::istringstream events(*text);
    YAML::Parser parser(events);
    AliasRefuser refuser;
    while (parser.HandleNextDocument(refuser)) {
    }
    original = YAML::Load(*text);
  } catch (const YAML::Exception& e) {
    return failWrap("failed to read config file", Error(e.what()));
  }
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
  std::string text = foldSequenceIndicators(out.c_str());
  text += "\n";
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
  c.Download.BaseURL = defaultBaseURL();
  c.Download.ImagesPath = "images";
  c.Download.Images = defaultImages();
  return SaveConfig(c, path);
}

}  // namespace kv::config

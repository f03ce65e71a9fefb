/*
 * Copies the values of a parsed YAML document into the Config record. foldKeys makes a copy with
 * lower-case keys, and decode reads that copy through Decoder, whose readers leave a field as it
 * was when its key is absent or null and return an error when the value has the wrong shape.
 * Section shapes are checked before any key is read, because the lookup treats a section that is
 * not a map as one without keys. Maps whose inner keys must keep their case come from the original
 * document instead. Ranges are not judged here: a port of -1 decodes.
 */
#include "internal/config/config_decode.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <sstream>

namespace kv::config {

namespace {

std::string lower(std::string s) {
  // The parameter is unsigned char because tolower is undefined for negative values, which a plain
  // char can hold for bytes outside ASCII.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Decoding that is lenient where the conversion is clean, as operators write
// numbers in quotes and lists as "a,b".
class Decoder {
 public:
  explicit Decoder(const YAML::Node& root) : root_(root) {}

  // A section holds keys, or nothing ("log:" alone); any other value would
  // leave every key in it unread.
  Status section(const char* name) {
    YAML::Node n = root_[name];
    if (!n || n.IsNull() || n.IsMap()) return {};
    return failf("'%s' expected a map of settings, not %s", name, n.IsSequence() ? "a list" : "a plain value");
  }

  bool given(const char* section, const char* key) {
    YAML::Node n = get(section, key);
    return n && !n.IsNull();
  }

  // Takes the scalar as written, so an unquoted 1.10 stays "1.10" and is not shortened as a
  // number. A quoted empty string does overwrite the field; only a null or absent value leaves it
  // alone.
  Status text(const char* section, const char* key, std::string& out) {
    YAML::Node n = get(section, key);
    if (!n || n.IsNull()) return {};
    if (!n.IsScalar()) return failf("'%s.%s' expected a text value", section, key);
    out = n.Scalar();
    return {};
  }

  // Tries an exact integer first and a floating-point reading second. " 5000 " succeeds at once,
  // "5000.0" and "5e3" succeed as floats, and "5000.5", "50x" and "" end in the error.
  Status integer(const char* section, const char* key, long long& out) {
    YAML::Node n = get(section, key);
    if (!n || n.IsNull()) return {};
    if (!n.IsScalar()) return failf("'%s.%s' expected an integer", section, key);
    std::string s = n.Scalar();
    auto trimmed = trim(s);
    long long v = 0;
    auto [p, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), v);
    // from_chars stops at the first character it cannot use, so the end pointer must be checked
    // too: "50x" parses 50 without an error code.
    if (ec == std::errc() && p == trimmed.data() + trimmed.size() && !trimmed.empty()) {
      out = v;
      return {};
    }
    // A whole number written as a float (5000.0) converts cleanly.
    char* end = nullptr;
    std::string copy(trimmed);
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // otherwise reject a good number.
    errno = 0;
    double d = std::strtod(copy.c_str(), &end);
    // The 9.2e18 limit lies just under the largest long long, about 9.223e18, so the cast below
    // cannot overflow. Larger whole numbers that still fit were already taken exactly by
    // from_chars.
    if (!copy.empty() && end == copy.c_str() + copy.size() && errno == 0 && std::isfinite(d) && d == std::floor(d) &&
        std::fabs(d) < 9.2e18) {
      out = static_cast<long long>(d);
      return {};
    }
    return failf("cannot parse '%s.%s' as int: invalid syntax \"%s\"", section, key, s);
  }

  // The optional separates "not given" from "given but empty": an absent key leaves it untouched,
  // while an empty text or empty sequence sets it to an empty list.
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
        // getline yields nothing after a final comma, so the last empty item is added by hand:
        // "a," gives "a" and "". Items are not trimmed, so "a, b" gives "a" and " b".
        if (s.back() == ',') items.emplace_back();
      }
    } else {
      return failf("'%s.%s' expected a list of text", section, key);
    }
    // Assigned only once the whole value is read, so an error partway leaves the caller's list as
    // it was.
    out = std::move(items);
    return {};
  }

  // Adds to the map it is given and replaces entries with the same key. Unlike list, it writes as
  // it goes, so entries before a bad value remain after an error.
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
    // A default Node is null, which the readers treat like an absent key.
    if (!sec || !sec.IsMap()) return YAML::Node();
    return sec[key];
  }

  // For checksums: the section key folded, the inner keys as written.
  YAML::Node getRaw(const char* section, const char* key) { return get(section, key); }

  // Held by reference, so the document node must outlive the Decoder.
  const YAML::Node& root_;
};

}  // namespace

YAML::Node foldKeys(const YAML::Node& in) {
  if (in.IsMap()) {
    YAML::Node out(YAML::NodeType::Map);
    // Keys that differ only in case become one, and the later value wins: "Port: 1" followed by
    // "port: 2" leaves port as 2.
    for (const auto& kv : in) out[lower(kv.first.as<std::string>())] = foldKeys(kv.second);
    return out;
  }
  if (in.IsSequence()) {
    YAML::Node out(YAML::NodeType::Sequence);
    for (const auto& item : in) out.push_back(foldKeys(item));
    return out;
  }
  // Copying a Node shares its data; Clone keeps the folded document independent of the input.
  return YAML::Clone(in);
}

// A map whose keys are taken as written (paths, service names), under the
// section and key of any case.
Status unfoldedMap(const YAML::Node& original, const char* section, const char* key,
                   std::map<std::string, std::string>& out) {
  if (!original.IsMap()) return {};
  for (const auto& sec : original) {
    // Only the document's side is folded, so callers must pass section and key in lower case.
    if (lower(sec.first.as<std::string>()) != section || !sec.second.IsMap()) continue;
    for (const auto& kv : sec.second) {
      if (lower(kv.first.as<std::string>()) != key) continue;
      // Puts the inner map under the lower-case names textMap looks up, leaving its own keys
      // alone: Download.Checksums with x86_64/jq becomes download.checksums with x86_64/jq. If the
      // document spells the key in two ways, the entries of both are merged.
      YAML::Node wrapper(YAML::NodeType::Map);
      wrapper[section][key] = kv.second;
      Decoder raw(wrapper);
      KV_TRY(raw.textMap(section, key, out));
    }
  }
  return {};
}

Status decode(const YAML::Node& folded, const YAML::Node& original, Config& c) {
  Decoder d(folded);
  // A new section belongs in this list as well; without it, a list or plain value there would be
  // ignored silently.
  for (const char* section : {"docker", "registry", "backup", "bundle", "log", "system", "download", "app"}) {
    KV_TRY(d.section(section));
  }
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
  KV_TRY(d.integer("backup", "keep_min", c.Backup.KeepMin));

  KV_TRY(d.text("bundle", "verify", c.Bundle.Verify));
  KV_TRY(d.list("bundle", "trusted_keys", c.Bundle.TrustedKeys));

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
  KV_TRY(unfoldedMap(original, "download", "checksums", c.Download.Checksums));
  KV_TRY(d.text("app", "tls_key_file", c.App.TLSKeyFile));
  KV_TRY(d.text("app", "tls_cert_file", c.App.TLSCertFile));
  KV_TRY(d.text("app", "db_password", c.App.DBPassword));
  KV_TRY(d.integer("app", "keep_releases", c.App.KeepReleases));
  KV_TRY(d.integer("app", "health_timeout", c.App.HealthTimeout));
  KV_TRY(d.integer("app", "health_settle", c.App.HealthSettle));
  KV_TRY(d.text("app", "health_url", c.App.HealthURL));
  std::optional<std::vector<std::string>> composeFiles;
  KV_TRY(d.list("app", "compose_file", composeFiles));
  // The record keeps a plain list here, so an absent key and an empty one both end as an empty
  // list, replacing whatever the record held before.
  c.App.ComposeFiles = composeFiles.value_or(std::vector<std::string>{});
  // Service names are the project's own: read them unfolded.
  KV_TRY(unfoldedMap(original, "app", "databases", c.App.Databases));
  return {};
}

// Tells a written value from a missing one even when it equals a default or zero: "port: 0" is
// given, "port:" is not.
bool given(const YAML::Node& folded, const char* section, const char* key) {
  return Decoder(folded).given(section, key);
}

}  // namespace kv::config

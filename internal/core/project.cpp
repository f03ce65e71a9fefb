/*
 * Reads a compose project from its folder and works out its services, databases, volumes and name.
 * Project::Load drives it: findFiles picks the files, then readFiles parses each, expands its
 * merge keys, interpolates a copy and merges both forms over those of the earlier files. One
 * lookup, the environment before .env, serves interpolation, the project name, the active profiles
 * and variables listed without a value. So .env is read before the compose files are parsed, and
 * the name is settled before the volumes that carry it.
 */
#include "internal/core/project.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/core/project_env.hpp"
#include "internal/core/project_login.hpp"
#include "internal/pkg/utils/files.hpp"
#include "internal/pkg/utils/yaml.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxComposeBytes = 4 << 20;
constexpr const char* kOverrideNames[] = {"compose.override.yaml", "compose.override.yml",
                                          "docker-compose.override.yaml", "docker-compose.override.yml"};

bool regularFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Files asked for by name are the whole list, and a missing one is an error. The search by
// standard names, and the override file, apply only without them. The order returned matters: each
// later file is merged over those before it.
Result<std::vector<std::string>> findFiles(const std::string& dir, const std::vector<std::string>& asked,
                                           std::vector<std::string>& warnings) {
  std::vector<std::string> files;
  if (!asked.empty()) {
    for (const auto& f : asked) {
      const fs::path p = fs::path(f).is_absolute() ? fs::path(f) : fs::path(dir) / f;
      if (!regularFile(p)) return failf("app.compose_file names %s, which is not a file", p.string());
      files.push_back(p.lexically_normal().string());
    }
    return files;
  }
  std::vector<std::string> found;
  for (const char* name : kComposeFileNames) {
    if (regularFile(fs::path(dir) / name)) found.emplace_back(name);
  }
  if (found.empty()) {
    return fail(fmt::format("no compose file in {}: looked for {}", dir, fmt::join(kComposeFileNames, ", ")));
  }
  if (found.size() > 1) {
    warnings.push_back(fmt::format("Found multiple config files with supported names: {}; using {}",
                                   fmt::join(found, ", "), found.front()));
  }
  files.push_back((fs::path(dir) / found.front()).string());
  for (const char* name : kOverrideNames) {
    if (regularFile(fs::path(dir) / name)) {
      files.push_back((fs::path(dir) / name).string());
      break;
    }
  }
  return files;
}

// `<<: *anchor` (YAML's merge key, which the parser leaves as a plain key):
// the anchored maps' entries join the map under those it has itself.
void resolveMergeKeys(YAML::Node node) {
  if (node.IsSequence()) {
    for (auto item : node) resolveMergeKeys(item);
    return;
  }
  if (!node.IsMap()) return;
  // Children come first, the merge key's own value among them, so an anchored map that merges
  // another is expanded before its entries are copied here.
  for (auto item : node) resolveMergeKeys(item.second);
  const YAML::Node merged = node["<<"];
  if (!merged) return;
  std::vector<YAML::Node> sources;
  if (merged.IsMap()) sources.push_back(merged);
  if (merged.IsSequence())
    for (const auto& m : merged) sources.push_back(m);
  node.remove("<<");
  for (const auto& source : sources) {
    if (!source.IsMap()) continue;
    for (const auto& item : source) {
      const std::string key = item.first.Scalar();
      // Only absent keys are filled, so the map's own entry wins and, among several sources, the
      // earlier one: {a: 1} merging [{a: 2, b: 3}, {b: 4, c: 5}] ends as a: 1, b: 3, c: 5. The
      // clone keeps the two maps from sharing nodes.
      if (!node[key]) node[key] = YAML::Clone(item.second);
    }
  }
}

std::string joinPath(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

// Every value interpolated; keys stay as written.
Result<YAML::Node> interpolated(const YAML::Node& node, const EnvLookup& lookup, const std::string& file,
                                const std::string& path) {
  if (node.IsScalar()) {
    auto value = Interpolate(node.Scalar(), lookup);
    if (!value) return failf("%s: %s: %s", file, path, value.error().message());
    // The text goes in as one scalar and is not parsed again, so a value holding a colon or a
    // newline cannot become further structure. The tag is put back because emit decides on quoting
    // by it.
    YAML::Node out(*value);
    out.SetTag(node.Tag());
    return out;
  }
  if (node.IsSequence()) {
    YAML::Node out(YAML::NodeType::Sequence);
    std::size_t i = 0;
    for (const auto& item : node) {
      KV_ASSIGN_OR_RETURN(YAML::Node v, interpolated(item, lookup, file, fmt::format("{}[{}]", path, i++)));
      out.push_back(v);
    }
    return out;
  }
  if (node.IsMap()) {
    YAML::Node out(YAML::NodeType::Map);
    for (const auto& item : node) {
      KV_ASSIGN_OR_RETURN(YAML::Node v, interpolated(item.second, lookup, file, joinPath(path, item.first.Scalar())));
      out[item.first] = v;
    }
    return out;
  }
  // A null stays null, so that serviceEnvironment can tell a variable without a value from an
  // empty one.
  return YAML::Clone(node);
}

// environment and labels as lists ("K=V") become maps, so that two files'
// entries merge by name.
YAML::Node asMap(const YAML::Node& node) {
  if (!node || !node.IsSequence()) return node;
  YAML::Node out(YAML::NodeType::Map);
  for (const auto& item : node) {
    const std::string entry = item.IsScalar() ? item.Scalar() : "";
    // Split at the first equals sign only: URL=a=b gives URL the value a=b. A bare name becomes
    // null, which serviceEnvironment takes as a request to look it up.
    const auto eq = entry.find('=');
    if (eq == std::string::npos)
      out[entry] = YAML::Node(YAML::NodeType::Null);
    else
      out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

bool mergedByName(const std::string& key) { return key == "environment" || key == "labels" || key == "args"; }
bool appended(const std::string& key) {
  static const std::set<std::string> keys = {"ports", "expose", "volumes", "secrets", "configs", "env_file",
                                             "dns", "dns_search", "tmpfs", "extra_hosts", "external_links",
                                             "cap_add", "cap_drop", "devices", "profiles"};
  return keys.contains(key);
}

// A later file's value over an earlier one's, as docker-compose merges -f
// files: maps by key, lists of mounts, ports and the like appended (an
// entry both give once), everything else replaced.
YAML::Node merge(const YAML::Node& base, const YAML::Node& over, const std::string& key) {
  // One side may be a list and the other a map: [A=1, B=2] with {B: 3} over it becomes A: 1, B: 3.
  if (mergedByName(key) && (base.IsSequence() || over.IsSequence())) return merge(asMap(base), asMap(over), "");
  if (base.IsMap() && over.IsMap()) {
    YAML::Node out = YAML::Clone(base);
    for (const auto& item : over) {
      const std::string k = item.first.Scalar();
      // The entry's key goes down with the recursion, since the rule depends on the name directly
      // above a value: ports are appended, a command is replaced whole.
      out[k] = out[k] ? merge(out[k], item.second, k) : YAML::Clone(item.second);
    }
    return out;
  }
  if (appended(key) && base.IsSequence() && over.IsSequence()) {
    YAML::Node out = YAML::Clone(base);
    for (const auto& item : over) {
      // Scalars are compared by their text: a second 80:80 is dropped, while 8080:80 is kept
      // beside it. An entry in mapping form is appended without a check.
      const bool seen = item.IsScalar() && std::any_of(out.begin(), out.end(), [&](const YAML::Node& b) {
                          return b.IsScalar() && b.Scalar() == item.Scalar();
                        });
      if (!seen) out.push_back(YAML::Clone(item));
    }
    return out;
  }
  return YAML::Clone(over);
}

// A missing file gives an empty list when it is optional, as the project's own .env is; one that
// exists but cannot be read fails either way.
Result<std::vector<std::pair<std::string, std::string>>> readDotEnv(const std::string& path, bool required) {
  if (!regularFile(path)) {
    if (!required) return std::vector<std::pair<std::string, std::string>>{};
    return failf("%s does not exist", path);
  }
  KV_ASSIGN_OR_RETURN(const std::string text, utils::ReadRegularFile(path, kMaxComposeBytes));
  return ParseDotEnv(text, path);
}

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::string item;
  // The added comma flushes the last item. Spaces and empty items are dropped, so "a, b,," gives a
  // and b.
  for (char c : text + ",") {
    if (c == ',') {
      if (!item.empty()) out.push_back(item);
      item.clear();
    } else if (c != ' ') {
      item += c;
    }
  }
  return out;
}

// A quoted or block scalar carries the tag "!"; a plain one "?".
void emit(YAML::Emitter& out, const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      out << YAML::BeginMap;
      for (const auto& item : node) {
        out << YAML::Key;
        emit(out, item.first);
        out << YAML::Value;
        emit(out, item.second);
      }
      out << YAML::EndMap;
      break;
    case YAML::NodeType::Sequence:
      out << YAML::BeginSeq;
      for (const auto& item : node) emit(out, item);
      out << YAML::EndSeq;
      break;
    case YAML::NodeType::Scalar:
      // Without quotes, a string such as "true" or "123" would be read back from the output as a
      // boolean or a number.
      if (node.Tag() == "!") out << YAML::DoubleQuoted;
      out << node.Scalar();
      break;
    default:
      out << YAML::Null;
  }
}

std::string scalarOf(const YAML::Node& node) { return node && node.IsScalar() ? node.Scalar() : ""; }

}  // namespace

// A non-empty COMPOSE_PROJECT_NAME wins. Otherwise the folder's last segment is lowered and keeps
// only letters, digits, hyphens and underscores: /srv/My App.2 gives myapp2.
std::string ComposeProjectName(const std::string& folder) {
  if (const char* named = std::getenv("COMPOSE_PROJECT_NAME"); named && *named) return named;
  std::string name;
  for (char c : fs::path(folder).filename().string()) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') name += c;
  }
  return name;
}

std::string EmitCompose(const YAML::Node& doc) {
  YAML::Emitter out;
  out.SetIndent(2);
  emit(out, doc);
  return std::string(out.c_str()) + "\n";
}

std::vector<std::string> Project::FileArgs() const {
  std::vector<std::string> args;
  for (const auto& f : files_) args.insert(args.end(), {"-f", f});
  return args;
}

// The -f pairs keep the order readFiles merged in; docker-compose lets later files override
// earlier ones, so another order could run a different configuration from the one loaded.
std::vector<std::string> Project::ComposeArgs() const {
  std::vector<std::string> args = {"-p", name_, "--project-directory", dir_};
  for (const auto& f : files_) args.insert(args.end(), {"-f", f});
  return args;
}

std::vector<std::string> Project::ServiceNames() const {
  std::vector<std::string> names;
  for (const auto& s : services_) names.push_back(s.name);
  return names;
}

// The pointer leads into services_, so it must not outlive this Project. It is null also for a
// service whose profile was off at load.
const ProjectService* Project::Service(const std::string& name) const {
  for (const auto& s : services_)
    if (s.name == name) return &s;
  return nullptr;
}

Result<DatabaseService> Project::Database(const std::string& service) const {
  if (service.empty()) {
    if (databases_.size() == 1) return databases_.front();
    if (databases_.empty()) return failf("the project in %s has no database service", dir_);
    std::vector<std::string> names;
    for (const auto& d : databases_) names.push_back(d.service);
    return fail(fmt::format("the project has several database services ({}): name one", fmt::join(names, ", ")));
  }
  for (const auto& d : databases_)
    if (d.service == service) return d;
  return failf("the project has no database service %s", service);
}

namespace {

// The same merged project twice: raw keeps variable references as written, resolved has their
// values filled in. Merge keys are expanded in both.
struct Loaded {
  YAML::Node raw;
  YAML::Node resolved;
};

Result<Loaded> readFiles(const std::vector<std::string>& files, const EnvLookup& lookup) {
  Loaded out;
  for (const auto& file : files) {
    const std::string what = fs::path(file).filename().string();
    auto text = utils::ReadRegularFile(file, kMaxComposeBytes);
    if (!text) return failWrap("read " + file, text.error());
    auto parsed = utils::ParseYaml(*text, {.what = what});
    if (!parsed) return failWrap(what, parsed.error());
    YAML::Node doc = *parsed;
    if (!doc.IsMap()) return failf("%s: the file is not a mapping of services", what);
    // Has to come before interpolated, which copies doc, so that both forms get the expanded
    // entries. A node is a handle, so the change reaches doc although it is passed by value.
    resolveMergeKeys(doc);
    // Done per file, before the merge, so an error names the file the variable stands in. A bad
    // reference therefore fails the load even where a later file replaces that value.
    KV_ASSIGN_OR_RETURN(YAML::Node resolved, interpolated(doc, lookup, what, ""));
    out.raw = out.raw ? merge(out.raw, doc, "") : doc;
    out.resolved = out.resolved ? merge(out.resolved, resolved, "") : resolved;
  }
  // Checked after the merge, so one file may lack services as long as another has it.
  const YAML::Node services = out.resolved["services"];
  if (!services || !services.IsMap()) {
    return failf("%s: services is missing or not a mapping", fs::path(files.front()).filename().string());
  }
  return out;
}

// name -> host file of the top-level secrets that come from a file.
Result<std::map<std::string, std::string>> secretFiles(const YAML::Node& doc, const std::string& dir,
                                                       const std::string& what) {
  std::map<std::string, std::string> out;
  const YAML::Node secrets = doc["secrets"];
  if (!secrets || !secrets.IsMap()) return out;
  for (const auto& item : secrets) {
    const std::string file = item.second.IsMap() ? scalarOf(item.second["file"]) : "";
    // A secret without a file, such as an external one, is passed over. One whose file is missing
    // fails the load, whether or not an active service uses it.
    if (file.empty()) continue;
    const fs::path p = fs::path(file).is_absolute() ? fs::path(file) : fs::path(dir) / file;
    if (!regularFile(p)) {
      return failf("%s: secrets.%s.file: %s does not exist", what, item.first.Scalar(), p.lexically_normal().string());
    }
    out[item.first.Scalar()] = p.lexically_normal().string();
  }
  return out;
}

// Later sources overwrite earlier ones: the env_file entries in their order, then environment.
// MODE=a from a file and MODE: b under environment give b.
Result<std::map<std::string, std::string>> serviceEnvironment(const YAML::Node& service, const std::string& name,
                                                              const std::string& dir, const std::string& what,
                                                              const EnvLookup& lookup) {
  std::map<std::string, std::string> env;
  const YAML::Node files = service["env_file"];
  std::vector<YAML::Node> entries;
  if (files && files.IsScalar()) entries.push_back(files);
  if (files && files.IsSequence())
    for (const auto& f : files) entries.push_back(f);
  for (const auto& entry : entries) {
    const std::string path = entry.IsMap() ? scalarOf(entry["path"]) : scalarOf(entry);
    // An entry is a plain path or a map with path and required; only a map saying required: false
    // lets the file be missing.
    const bool required = !entry.IsMap() || scalarOf(entry["required"]) != "false";
    const fs::path p = fs::path(path).is_absolute() ? fs::path(path) : fs::path(dir) / path;
    auto read = readDotEnv(p.lexically_normal().string(), required);
    if (!read) return failf("%s: services.%s.env_file: %s", what, name, read.error().message());
    for (auto& [k, v] : *read) env[k] = v;
  }
  const YAML::Node environment = asMap(service["environment"]);
  if (environment && environment.IsMap()) {
    for (const auto& item : environment) {
      const std::string key = item.first.Scalar();
      if (item.second.IsNull() || !item.second) {
        // When the lookup has no value either, the entry adds nothing, and one from env_file
        // stays.
        if (auto v = lookup(key)) env[key] = *v;
      } else if (item.second.IsScalar()) {
        env[key] = item.second.Scalar();
      }
    }
  }
  return env;
}

std::vector<std::string> stringsOf(const YAML::Node& node) {
  std::vector<std::string> out;
  if (node && node.IsSequence())
    for (const auto& item : node)
      if (item.IsScalar()) out.push_back(item.Scalar());
  return out;
}

std::vector<ProjectVolume> namedVolumes(const YAML::Node& doc, const std::string& project) {
  std::vector<ProjectVolume> out;
  const YAML::Node volumes = doc["volumes"];
  if (!volumes || !volumes.IsMap()) return out;
  for (const auto& item : volumes) {
    ProjectVolume v{.key = item.first.Scalar()};
    const YAML::Node spec = item.second;
    std::string named = spec.IsMap() ? scalarOf(spec["name"]) : "";
    const YAML::Node external = spec.IsMap() ? spec["external"] : YAML::Node();
    // Two forms are read: external: true, and a map with a name, which is used only if the volume
    // gives none itself.
    if (external && external.IsMap()) {
      v.external = true;
      if (named.empty()) named = scalarOf(external["name"]);
    } else if (external && external.IsScalar()) {
      v.external = external.Scalar() == "true";
    }
    // An explicit name is used as it is, an external volume goes by its key, and the rest get the
    // project's prefix: data in project shop becomes shop_data.
    v.name = !named.empty() ? named : v.external ? v.key : project + "_" + v.key;
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

Result<Project> Project::Load(const ProjectOptions& options) {
  Project p;
  std::error_code ec;
  p.dir_ = fs::absolute(options.dir.empty() ? fs::current_path(ec) : fs::path(options.dir), ec)
               .lexically_normal()
               .string();
  // Normalising keeps a trailing slash, which would leave ComposeProjectName an empty last
  // segment. The root itself stays as it is.
  if (p.dir_.size() > 1 && p.dir_.back() == '/') p.dir_.pop_back();
  KV_ASSIGN_OR_RETURN(p.files_, findFiles(p.dir_, options.files, p.warnings_));
  const std::string what = fs::path(p.files_.front()).filename().string();
  KV_ASSIGN_OR_RETURN(p.dotenv_, readDotEnv(p.dir_ + "/.env", false));
  const auto environ = options.environ ? options.environ : [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const EnvLookup lookup = [&](const std::string& name) -> std::optional<std::string> {
    if (auto v = environ(name)) return v;
    // Searched from the end, so the last of several pairs with the same name wins.
    for (auto it = p.dotenv_.rbegin(); it != p.dotenv_.rend(); ++it)
      if (it->first == name) return it->second;
    return std::nullopt;
  };
  KV_ASSIGN_OR_RETURN(Loaded loaded, readFiles(p.files_, lookup));
  p.raw_ = loaded.raw;
  p.resolved_ = loaded.resolved;

  // An empty value falls through to the next source: the variable, then the merged files'
  // top-level name, then the folder.
  if (auto named = lookup("COMPOSE_PROJECT_NAME"); named && !named->empty()) {
    p.name_ = *named;
  } else if (const std::string top = scalarOf(p.resolved_["name"]); !top.empty()) {
    p.name_ = top;
  } else {
    p.name_ = ComposeProjectName(p.dir_);
  }
  const std::vector<std::string> active = splitList(lookup("COMPOSE_PROFILES").value_or(""));
  KV_ASSIGN_OR_RETURN(const auto secrets, secretFiles(p.resolved_, p.dir_, what));

  for (const auto& item : p.resolved_["services"]) {
    const YAML::Node node = item.second.IsMap() ? item.second : YAML::Node(YAML::NodeType::Map);
    ProjectService s{.name = item.first.Scalar(),
                     .image = scalarOf(node["image"]),
                     .builds = static_cast<bool>(node["build"]),
                     .profiles = stringsOf(node["profiles"])};
    // A service without profiles is on in any case. With COMPOSE_PROFILES=debug, one with [debug,
    // tools] is on and one with [tools] is off; an asterisk on either side matches.
    const bool on = s.profiles.empty() || std::any_of(s.profiles.begin(), s.profiles.end(), [&](const auto& x) {
                      return x == "*" || std::find(active.begin(), active.end(), x) != active.end() ||
                             std::find(active.begin(), active.end(), "*") != active.end();
                    });
    // Left out before its environment is read, so a missing env_file of an inactive service does
    // not fail the load.
    if (!on) continue;
    KV_ASSIGN_OR_RETURN(s.environment, serviceEnvironment(node, s.name, p.dir_, what, lookup));
    std::optional<DatabaseEngine> engine = EngineOfImage(s.image);
    // An engine given in the options replaces the one found from the image, or supplies it where
    // the image yields none.
    if (auto named = options.databases.find(s.name); named != options.databases.end()) {
      engine = ParseEngine(named->second);
      if (!engine) return failf("app.databases: %s is not mysql, mariadb, percona or postgresql", named->second);
    }
    // Has to precede the next line, which moves s away.
    if (engine) p.databases_.push_back(DatabaseOf(s, *engine, ServiceMounts(node, secrets, p.dir_)));
    p.services_.push_back(std::move(s));
  }
  for (const auto& [name, engine] : options.databases) {
    // Services left out by their profile land here too, as do names no file has. They are recorded
    // and the load goes on.
    if (!p.Service(name)) p.absent_.push_back(name);
  }
  p.volumes_ = namedVolumes(p.resolved_, p.name_);
  return p;
}

}  // namespace kv::core

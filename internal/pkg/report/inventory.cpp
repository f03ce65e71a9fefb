#include "internal/pkg/report/inventory.hpp"

#include <future>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "internal/pkg/report/http.hpp"
#include "internal/pkg/utils/files.hpp"
#include "internal/pkg/utils/strings.hpp"
#include "internal/pkg/utils/yaml.hpp"

namespace kv::report {

namespace {

std::string trimQuotes(const std::string& s) {
  const auto b = s.find_first_not_of("\"'");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of("\"'") - b + 1);
}

// Every page of a paginated registry listing: the first URL, then each
// rel="next" link on the same registry. A page that cannot be fetched or
// decoded fails the whole listing, so a caller never takes a partial
// list for the full one. `each` decodes one page body; false means unreadable.
template <class Each>
bool forEachPage(const std::string& base, const std::string& firstUrl, Each each) {
  std::set<std::string> seen;
  std::string url = firstUrl;
  while (!url.empty() && seen.insert(url).second) {
    auto resp = HttpGet(url, true);
    if (!resp) return false;
    // An error body decodes as an empty page; past the first page that would
    // silently cut the listing short.
    if (url != firstUrl && resp->status != 200) return false;
    if (!each(resp->body)) return false;
    url = ResolveSameOrigin(base, resp->nextLink);
  }
  return true;
}

// The text list under `key` ("repositories" of a catalog, "tags" of a tag
// list); nullopt when the body is not such an object.
std::optional<std::vector<std::string>> decodeStringList(const std::string& body, const char* key) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  std::vector<std::string> out;
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return out;  // {"repositories": null} lists nothing
  if (!it->is_array()) return std::nullopt;
  for (const auto& v : *it) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

// A plain (untagged, unquoted) YAML scalar that YAML reads as something
// other than text: null, a boolean, an integer or a float.
bool isNonStringPlainScalar(const std::string& v) {
  static const std::regex nonString(
      R"(^(~|null|Null|NULL|true|True|TRUE|false|False|FALSE)$)"
      R"(|^[-+]?[0-9][0-9_]*$|^0x[0-9a-fA-F][0-9a-fA-F_]*$|^0o[0-7][0-7_]*$|^0b[01][01_]*$)"
      R"(|^[-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?$)"
      R"(|^[-+]?\.(inf|Inf|INF)$|^\.(nan|NaN|NAN)$)");
  return v.empty() || std::regex_match(v, nonString);
}

// Whether YAML reads this node as a text value (quoted, tagged !!str, or a
// plain scalar that is not a number, boolean or null).
bool isYamlString(const YAML::Node& node) {
  if (!node.IsScalar()) return false;
  const std::string& tag = node.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return true;
  if (tag != "?" && !tag.empty()) return false;
  return !isNonStringPlainScalar(node.Scalar());
}

void applyMapEnvironment(const YAML::Node& env, DBCredentials& creds) {
  auto text = [&](const char* key) -> std::optional<std::string> {
    const YAML::Node v = env[key];
    if (!v || !isYamlString(v)) return std::nullopt;
    return utils::ComposeEscapesUndone(trimQuotes(v.Scalar()));
  };
  if (auto v = text("MYSQL_ROOT_PASSWORD")) {
    creds.User = "root";
    creds.Password = *v;
  }
  if (auto v = text("MYSQL_DATABASE")) creds.Database = *v;
  if (auto v = text("MYSQL_USER")) creds.User = *v;
  if (auto v = text("MYSQL_PASSWORD")) creds.Password = *v;
}

void applyListEnvironment(const YAML::Node& env, DBCredentials& creds) {
  for (const auto& entry : env) {
    if (!isYamlString(entry)) continue;
    const std::string& line = entry.Scalar();
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = utils::TrimSpace(line.substr(0, eq));
    const std::string value = utils::ComposeEscapesUndone(trimQuotes(utils::TrimSpace(line.substr(eq + 1))));
    if (key == "MYSQL_DATABASE") {
      creds.Database = value;
    } else if (key == "MYSQL_PASSWORD") {
      creds.Password = value;
    } else if (key == "MYSQL_ROOT_PASSWORD") {
      creds.User = "root";
      creds.Password = value;
    } else if (key == "MYSQL_USER") {
      creds.User = value;
    }
  }
}

}  // namespace

LoadedImages GetLoadedImages(const std::string& registryBase) {
  std::vector<std::string> repositories;
  const bool catalogRead = forEachPage(registryBase, registryBase + "/v2/_catalog", [&](const std::string& body) {
    auto names = decodeStringList(body, "repositories");
    if (!names) return false;
    repositories.insert(repositories.end(), names->begin(), names->end());
    return true;
  });
  if (!catalogRead) return {};

  LoadedImages result;
  for (const std::string& name : repositories) {
    std::vector<std::string> tags;
    const bool tagsRead =
        forEachPage(registryBase, registryBase + "/v2/" + name + "/tags/list", [&](const std::string& body) {
          auto page = decodeStringList(body, "tags");
          if (!page) return false;
          tags.insert(tags.end(), page->begin(), page->end());
          return true;
        });
    if (!tagsRead) continue;
    for (const std::string& tag : tags) result.images.push_back({name, tag});
  }
  result.count = static_cast<int>(result.images.size());
  return result;
}

DependencyVersions GetDependencyVersions() { return GetDependencyVersions(utils::DefaultRunner()); }

DependencyVersions GetDependencyVersions(utils::ProcessRunner& runner, const DependencyVersions& known) {
  // Standard output only; whether the tool exits 0 does not matter except
  // where noted: `docker version` fails without an engine yet names the
  // client's version.
  auto output = [&runner](const char* program, std::vector<std::string> args, bool mustSucceed) -> std::string {
    auto res = runner.Run({.program = program,
                           .args = std::move(args),
                           .stdoutMode = utils::Output::Capture,
                           .stderrMode = utils::Output::Discard});
    if (!res || (mustSucceed && !res->Ok())) return "";
    return res->out;
  };
  // Asked all at once: a program slow to start (docker-compose 1.x unpacks
  // itself on every run) then costs its own time, not the sum.
  // A version already known is not asked again.
  auto ask = [&output](const std::string& known, const char* program, std::vector<std::string> args, bool mustSucceed,
                       std::string (*parse)(const std::string&)) {
    if (!known.empty()) return std::async(std::launch::deferred, [known] { return known; });
    return std::async(std::launch::async, [=, &output] { return parse(output(program, args, mustSucceed)); });
  };
  auto docker = ask(known.DockerVersion, "docker", {"version"}, false, DockerVersionFromOutput);
  // docker-compose 1.x and 2.x word their version lines differently.
  auto compose = ask(known.ComposeVersion, "docker-compose", {"version"}, true,
                     [](const std::string& out) { return VersionNumber(FirstLine(out)); });
  auto registry = ask(known.RegistryVersion, "registry", {"-v"}, false, LastWordOfFirstLine);
  auto git = ask(known.GitVersion, "git", {"--version"}, false, LastWordOfFirstLine);
  auto jq = ask(known.JQVersion, "jq", {"--version"}, false, JQVersionFromOutput);
  DependencyVersions v;
  v.DockerVersion = docker.get();
  v.ComposeVersion = compose.get();
  v.RegistryVersion = registry.get();
  v.GitVersion = git.get();
  v.JQVersion = jq.get();
  return v;
}

std::string FirstLine(const std::string& output) { return utils::TrimSpace(output.substr(0, output.find('\n'))); }

std::string DockerVersionFromOutput(const std::string& output) {
  // The first line naming a Version is the client's: " Version:  28.0.0".
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Version") == std::string::npos) continue;
    std::istringstream words(line);
    std::string label, version;
    words >> label >> version;
    return version;
  }
  return "";
}

std::string LastWordOfFirstLine(const std::string& output) {
  const std::string line = FirstLine(output);
  const auto space = line.find_last_of(" \t");
  return space == std::string::npos ? line : line.substr(space + 1);
}

std::string JQVersionFromOutput(const std::string& output) {
  // "jq-1.6" and "jq-1.7.1": the text between the first two dashes.
  const std::string line = FirstLine(output);
  const auto dash = line.find('-');
  if (dash == std::string::npos) return "";
  return utils::TrimSpace(line.substr(dash + 1, line.find('-', dash + 1) - dash - 1));
}

std::string VersionNumber(const std::string& line) {
  static const std::regex kNumber(R"(\bv?([0-9]+\.[0-9]+[0-9A-Za-z.+~-]*))");
  std::smatch m;
  if (!std::regex_search(line, m, kNumber)) return "";
  std::string number = m[1];
  while (!number.empty() && (number.back() == '.' || number.back() == '-')) number.pop_back();
  return number;
}

Result<DBCredentials> GetDBCredentials() { return GetDBCredentials("docker-compose.yml"); }

Result<DBCredentials> GetDBCredentials(const std::string& composeFile) {
  auto text = utils::ReadFile(composeFile);
  if (!text) return failWrap("failed to read docker-compose.yml", text.error());
  return ParseDBCredentials(*text);
}

Result<DBCredentials> ParseDBCredentials(const std::string& composeText) {
  auto parsed = utils::ParseYaml(composeText);
  if (!parsed) return failf("failed to parse docker-compose.yml: %s", parsed.error().message());
  const YAML::Node root = *parsed;
  // A document that is not a mapping cannot be a compose file at all.
  if (root.IsDefined() && !root.IsNull() && !root.IsMap()) {
    return fail("failed to parse docker-compose.yml: the document is not a mapping");
  }
  const YAML::Node& top = root;
  const YAML::Node services = top.IsMap() ? top["services"] : YAML::Node();
  if (!services || !services.IsMap()) return fail("services section not found in docker-compose.yml");
  const YAML::Node mysql = static_cast<const YAML::Node&>(services)["mysql"];
  if (!mysql || !mysql.IsMap()) return fail("mysql service not found in docker-compose.yml");

  DBCredentials creds;
  creds.Host = "mysql";
  const YAML::Node env = static_cast<const YAML::Node&>(mysql)["environment"];
  if (env && env.IsMap()) {
    applyMapEnvironment(env, creds);
  } else if (env && env.IsSequence()) {
    applyListEnvironment(env, creds);
  }
  if (creds.User.empty() || creds.Password.empty()) {
    return fail("could not find database credentials in docker-compose.yml");
  }
  return creds;
}

}  // namespace kv::report

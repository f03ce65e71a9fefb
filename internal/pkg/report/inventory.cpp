#include "internal/pkg/report/inventory.hpp"

#include <future>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/pkg/report/http.hpp"
#include "internal/pkg/utils/strings.hpp"

namespace kv::report {

namespace {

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

}  // namespace kv::report

#include "internal/core/release_files.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>

#include "internal/pkg/utils/yaml.hpp"

namespace kv::core {
namespace fs = std::filesystem;

namespace {

// The path below app/ or docker/ a mount source names, or nothing: absolute
// paths, named volumes, ".." and everything else of the project stay as
// they are. Short syntax needs "./"; a bind mount's source may go without.
std::optional<std::string> ownPath(std::string source, bool needsDot) {
  if (source.starts_with("./")) {
    source.erase(0, 2);
  } else if (needsDot) {
    return std::nullopt;
  }
  const fs::path p = fs::path(source).lexically_normal();
  std::string rel = p.string();
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  if (p.is_absolute() || rel.empty()) return std::nullopt;
  if (std::any_of(p.begin(), p.end(), [](const fs::path& part) { return part == ".."; })) return std::nullopt;
  const std::string top = p.begin()->string();
  if (top != "app" && top != "docker") return std::nullopt;
  return rel;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, sep);) out.push_back(part);
  return out;
}

// Calls visit with each kept path of one service and a way to point it
// elsewhere.
using Visit = std::function<void(const std::string& rel, const std::function<void(const std::string&)>& set)>;

void visitVolumes(YAML::Node volumes, const Visit& visit) {
  if (!volumes || !volumes.IsSequence()) return;
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    YAML::Node v = volumes[i];
    if (v.IsScalar()) {
      auto parts = split(v.Scalar(), ':');
      const auto options = parts.size() >= 3 ? split(parts[2], ',') : std::vector<std::string>{};
      if (std::find(options.begin(), options.end(), "ro") == options.end()) continue;
      if (auto rel = ownPath(parts[0], true)) {
        visit(*rel, [volumes, i, parts](const std::string& to) mutable {
          parts[0] = to;
          std::string joined;
          for (const auto& part : parts) joined += (joined.empty() ? "" : ":") + part;
          volumes[i] = joined;
        });
      }
    } else if (v.IsMap() && v["type"] && v["type"].Scalar() == "bind" && v["source"] && v["read_only"] &&
               v["read_only"].Scalar() == "true") {
      if (auto rel = ownPath(v["source"].Scalar(), false)) {
        visit(*rel, [v](const std::string& to) mutable { v["source"] = to; });
      }
    }
  }
}

void visitEnvFiles(YAML::Node service, const Visit& visit) {
  YAML::Node files = service["env_file"];
  if (!files) return;
  if (files.IsScalar()) {
    if (auto rel = ownPath(files.Scalar(), false)) {
      visit(*rel, [service](const std::string& to) mutable { service["env_file"] = to; });
    }
    return;
  }
  if (!files.IsSequence()) return;
  for (std::size_t i = 0; i < files.size(); ++i) {
    YAML::Node f = files[i];
    YAML::Node path = f.IsMap() ? f["path"] : f;
    if (!path || !path.IsScalar()) continue;
    if (auto rel = ownPath(path.Scalar(), false)) {
      visit(*rel, [files, f, i](const std::string& to) mutable {
        if (f.IsMap()) {
          f["path"] = to;
        } else {
          files[i] = to;
        }
      });
    }
  }
}

void visitAll(const YAML::Node& doc, const Visit& visit) {
  const YAML::Node services = doc.IsMap() ? doc["services"] : YAML::Node();
  if (!services || !services.IsMap()) return;
  for (auto item : services) {
    if (!item.second.IsMap()) continue;
    visitVolumes(item.second["volumes"], visit);
    visitEnvFiles(item.second, visit);
  }
}

}  // namespace

Result<std::vector<std::string>> ReleaseFiles(const std::string& composeText) {
  KV_ASSIGN_OR_RETURN(const YAML::Node doc, utils::ParseYaml(composeText, {.what = "docker-compose.yml"}));
  std::vector<std::string> out;
  visitAll(doc, [&out](const std::string& rel, const auto&) {
    if (std::find(out.begin(), out.end(), rel) == out.end()) out.push_back(rel);
  });
  return out;
}

void MountReleaseFiles(YAML::Node& doc, const std::string& root) {
  visitAll(doc, [&root](const std::string& rel, const auto& set) { set(root + "/" + rel); });
}

Status CheckReleaseFiles(const std::vector<std::string>& paths, const std::string& project) {
  for (const auto& rel : paths) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(fs::path(project) / rel, ec))) {
      return failf("%s is mounted read-only but missing: a release keeps it", rel);
    }
  }
  return {};
}

Status CopyReleaseFiles(const std::vector<std::string>& paths, const std::string& project, const std::string& root) {
  KV_TRY(CheckReleaseFiles(paths, project));
  for (const auto& rel : paths) {
    const fs::path from = fs::path(project) / rel, to = fs::path(root) / rel;
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    if (!ec) {
      fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    }
    if (ec) return failf("keep %s with the release: %s", rel, ec.message());
  }
  return {};
}

}  // namespace kv::core

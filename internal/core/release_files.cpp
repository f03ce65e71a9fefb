/*
 * Finds the project files a compose document mounts read-only or reads as env files, copies them
 * into a store by content, and points the document at the copies. One walk, visitAll, serves both
 * listing and rewriting: it hands each path to a visitor with a setter for the place it was found
 * in, so the paths listed and the paths rewritten follow the same rules. Keeping goes through a
 * staging folder that is hashed and then renamed to its digest. Pruning goes by those folder
 * names.
 */
#include "internal/core/release_files.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>

#include <unistd.h>

#include <fmt/format.h>

#include "internal/pkg/utils/digest.hpp"
#include "internal/pkg/utils/yaml.hpp"

namespace kv::core {
namespace fs = std::filesystem;

namespace {

// The path below app/ or docker/ a mount source names, or nothing: absolute
// paths, named volumes, ".." and everything else of the project stay as
// they are. Short syntax needs "./"; a bind mount's source may go without.
std::optional<std::string> ownPath(std::string source, bool needsDot) {
  // With needsDot, "nginx_data" is a named volume and is left alone, while "./docker/nginx" goes
  // on as "docker/nginx".
  if (source.starts_with("./")) {
    source.erase(0, 2);
  } else if (needsDot) {
    return std::nullopt;
  }
  // Normalizing first lets equal paths compare equal: "./app/../docker/conf/" becomes
  // "docker/conf/", and the loop below cuts the last slash. A ".." that is still there leads out
  // of the project.
  const fs::path p = fs::path(source).lexically_normal();
  std::string rel = p.string();
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  if (p.is_absolute() || rel.empty()) return std::nullopt;
  if (std::any_of(p.begin(), p.end(), [](const fs::path& part) { return part == ".."; })) return std::nullopt;
  // The path is not empty here, so it has a first part. That part is compared whole:
  // "application/x" does not count as app.
  const std::string top = p.begin()->string();
  if (top != "app" && top != "docker") return std::nullopt;
  return rel;
}

// An empty text gives no parts, and a separator at the very end adds no empty one.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, sep);) out.push_back(part);
  return out;
}

// Calls visit with each kept path of one service and a way to point it
// elsewhere.
using Visit = std::function<void(const std::string& rel, const std::function<void(const std::string&)>& set)>;

// The node is passed by value but still refers to the document, so the setters handed to visit
// change the document itself.
void visitVolumes(YAML::Node volumes, const Visit& visit) {
  if (!volumes || !volumes.IsSequence()) return;
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    YAML::Node v = volumes[i];
    if (v.IsScalar()) {
      auto parts = split(v.Scalar(), ':');
      // The options are the third field: "./docker/nginx:/etc/nginx:ro,z" gives "ro" and "z". With
      // fewer fields there are no options, the mount is read-write, and it is skipped. Past this
      // test parts[0] surely exists.
      const auto options = parts.size() >= 3 ? split(parts[2], ',') : std::vector<std::string>{};
      if (std::find(options.begin(), options.end(), "ro") == options.end()) continue;
      if (auto rel = ownPath(parts[0], true)) {
        // The setter holds its own copy of the fields and changes only the source, so the
        // container's path and the options survive: "./docker/nginx:/etc/nginx:ro" pointed at
        // "/s/D/docker/nginx" becomes "/s/D/docker/nginx:/etc/nginx:ro".
        visit(*rel, [volumes, i, parts](const std::string& to) mutable {
          parts[0] = to;
          std::string joined;
          for (const auto& part : parts) joined += (joined.empty() ? "" : ":") + part;
          volumes[i] = joined;
        });
      }
    } else if (v.IsMap() && v["type"] && v["type"].Scalar() == "bind" && v["source"] && v["read_only"] &&
               v["read_only"].Scalar() == "true") {
      // type: bind already says that the source is a path and not a volume's name, so
      // "docker/nginx" counts without "./".
      if (auto rel = ownPath(v["source"].Scalar(), false)) {
        visit(*rel, [v](const std::string& to) mutable { v["source"] = to; });
      }
    }
  }
}

// env_file may be one path, a list of paths, or a list of maps with a "path" key. The setter
// writes back in the form it found, so a map's other keys stay.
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

// SHA-256 of the kept path as it stands below root: its own name, then each
// entry below it in order, by name, kind, permission bits, and the link's
// target or the file's bytes.
Result<std::string> contentDigest(const fs::path& root, const std::string& rel) {
  // Names are hashed relative to this path and never with root, so the same content gives the same
  // digest from whatever staging folder it is read.
  const fs::path top = root / rel;
  std::vector<fs::path> entries{top};
  std::error_code ec;
  // symlink_status does not follow a link, so a kept path that is itself a link is hashed as a
  // link and not as the folder it leads to.
  if (fs::is_directory(fs::symlink_status(top, ec))) {
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      entries.push_back(it->path());
    }
  }
  if (ec) return failf("read %s: %s", top.string(), ec.message());
  // A directory is listed in no set order; without sorting, equal content could give different
  // digests.
  std::sort(entries.begin(), entries.end());
  utils::Sha256 hash;
  hash.update(rel);
  for (const auto& p : entries) {
    const fs::file_status st = fs::symlink_status(p, ec);
    if (ec) return failf("read %s: %s", p.string(), ec.message());
    // Each field's length first: no name, whatever it holds, reads as another.
    const std::string name = p.lexically_relative(top).string();
    // The top entry's relative name is ".", so a file "a.conf" of mode 0644 below it starts with
    // "6:a.conf:", followed by its kind and "644:".
    hash.update(fmt::format("\n{}:{}:{}:{:o}:", name.size(), name, static_cast<int>(st.type()),
                            static_cast<unsigned>(st.permissions())));
    if (fs::is_symlink(st)) {
      const std::string target = fs::read_symlink(p, ec).string();
      hash.update(fmt::format("{}:{}", target.size(), target));
    } else if (fs::is_regular_file(st)) {
      KV_ASSIGN_OR_RETURN(const std::string bytes, utils::Sha256File(p.string()));
      hash.update(bytes);
    }
    if (ec) return failf("read %s: %s", p.string(), ec.message());
  }
  return hash.hex();
}

}  // namespace

Result<std::vector<std::string>> ReleaseFiles(const std::string& composeText) {
  KV_ASSIGN_OR_RETURN(const YAML::Node doc, utils::ParseYaml(composeText, {.what = "the compose file"}));
  std::vector<std::string> out;
  visitAll(doc, [&out](const std::string& rel, const auto&) {
    // Two services may mount the same path; it is listed once here, while MountReleaseFiles
    // rewrites each of its mounts.
    if (std::find(out.begin(), out.end(), rel) == out.end()) out.push_back(rel);
  });
  return out;
}

void MountReleaseFiles(YAML::Node& doc, const MountPlace& where) {
  visitAll(doc, [&where](const std::string& rel, const auto& set) { set(where(rel)); });
}

Status CheckReleaseFiles(const std::vector<std::string>& paths, const std::string& project) {
  for (const auto& rel : paths) {
    std::error_code ec;
    // The link itself is looked at, so one whose target is missing still counts as there, in
    // keeping with the copy, which takes links as links.
    if (!fs::exists(fs::symlink_status(fs::path(project) / rel, ec))) {
      return failf("%s is mounted read-only but missing: a release keeps it", rel);
    }
  }
  return {};
}

Result<std::map<std::string, std::string>> KeepReleaseFiles(const std::vector<std::string>& paths,
                                                            const std::string& project, const std::string& store) {
  KV_TRY(CheckReleaseFiles(paths, project));
  std::map<std::string, std::string> kept;
  for (const auto& rel : paths) {
    // Copied first and hashed as copied, so what is kept is what the digest
    // names even when the project's file changes meanwhile.
    const fs::path staging = fs::path(store) / fmt::format(".new-{}-{}", ::getpid(), kept.size());
    std::error_code ec;
    fs::remove_all(staging, ec);
    // The full path is rebuilt below staging, so after the rename the file stands at
    // <store>/<digest>/<path>.
    fs::create_directories((staging / rel).parent_path(), ec);
    if (!ec)
      fs::copy(fs::path(project) / rel, staging / rel, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
               ec);
    auto digest = ec ? Result<std::string>(failf("%s", ec.message())) : contentDigest(staging, rel);
    if (digest) {
      // Staging lies in the store itself, so the rename stays within one folder and a digest's
      // folder appears complete or not at all.
      const fs::path place = fs::path(store) / *digest;
      if (fs::exists(place, ec)) {
        fs::remove_all(staging, ec);
      } else if (::rename(staging.c_str(), place.c_str()) != 0) {
        digest = std::unexpected(errnoError("rename into " + place.string()));
      }
    }
    if (!digest) {
      // Only this path's staging goes. Paths kept earlier in the loop stay in the store until a
      // prune finds them unused.
      fs::remove_all(staging, ec);
      return failf("keep %s with the release: %s", rel, digest.error().message());
    }
    kept[rel] = *digest;
  }
  return kept;
}

Status PruneReleaseFiles(const std::string& store, const std::set<std::string>& used) {
  std::error_code ec;
  if (!fs::exists(store, ec)) return {};
  for (const auto& entry : fs::directory_iterator(store, ec)) {
    const std::string name = entry.path().filename().string();
    // Staging folders are named ".new-...", which is no digest, so they are removed as well.
    if (used.contains(name)) continue;
    fs::remove_all(entry.path(), ec);
    if (ec) return failf("remove %s: %s", entry.path().string(), ec.message());
  }
  if (ec) return failf("read %s: %s", store, ec.message());
  return {};
}

}  // namespace kv::core

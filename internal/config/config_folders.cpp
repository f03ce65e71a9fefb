/*
 * Judges the configured folders and words a sentence for each problem found. FolderProblems
 * resolves and normalizes the paths, problemOf applies the rules for a single folder, and data
 * folders that pass are then compared with the others for overlap. ProtectedFolder works on the
 * path text alone, so links must be followed before it is called. Paths are compared component by
 * component, never as raw text.
 */
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "internal/config/config.hpp"
#include "internal/config/config_checks.hpp"

namespace kv::config {
namespace {

namespace fs = std::filesystem;

struct Folder {
  const char* key;
  std::string value;
  // Turns on both the system folder rule and the overlap check.
  bool data;
};

// Folders the system's packages own; an uninstall must never empty one.
bool systemFolder(const fs::path& p) {
  static const char* const kSystem[] = {"/usr/local", "/usr/bin",  "/usr/sbin", "/usr/lib", "/usr/share",
                                        "/var/lib",   "/var/log",  "/etc/systemd", "/usr/local/bin",
                                        "/usr/local/sbin", "/usr/local/lib", "/var/cache", "/var/spool"};
  // Compares the whole path, so /var/lib is refused while /var/lib/registry passes.
  return std::find(std::begin(kSystem), std::end(kSystem), p.string()) != std::end(kSystem);
}

fs::path normal(const std::string& path) {
  // lexically_normal keeps a trailing slash as an empty last component, so "/var/lib/" would not
  // equal "/var/lib"; the loop below strips it and stops at the root.
  fs::path p = fs::path(path).lexically_normal();
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// a is b or lies below it.
bool within(const fs::path& a, const fs::path& b) {
  auto [ai, bi] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  // Reaching the end of b means all its components begin a: /data/x is within /data, but /data2 is
  // not.
  return bi == b.end();
}

std::string problemOf(const Folder& f, const fs::path& p, const fs::path& work) {
  if (f.value.empty() || f.value.front() != '/') return fmt::format("{}: \"{}\" must be an absolute path", f.key, f.value);
  // Folders for programs and configuration may be system folders such as /usr/local/bin, so that
  // rule applies to data folders only.
  if (auto why = ProtectedFolder(p.string(), f.data); !why.empty())
    return fmt::format("{}: \"{}\" {}", f.key, f.value, why);
  if (!work.empty() && within(work, p))
    return fmt::format("{}: \"{}\" is the working folder or holds it: use a folder of its own", f.key, f.value);
  return "";
}

}  // namespace

std::string ProtectedFolder(const std::string& path, bool systemFolders) {
  const fs::path p = normal(path);
  if (!p.is_absolute()) return "must be an absolute path";
  if (p == p.root_path()) return "is the root folder";
  // The root counts as one component: /opt has two and is refused, /opt/kv has three and passes.
  if (std::distance(p.begin(), p.end()) < 3)
    return fmt::format("is the top-level folder {}: use a folder of its own below it", p.string());
  if (systemFolders && systemFolder(p))
    return fmt::format("is the system folder {}: use a folder of its own", p.string());
  return "";
}

std::string ResolveExisting(const std::string& path) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(fs::path(path), ec);
  return ec ? path : p.string();
}

std::vector<std::string> FolderProblems(const Config& c, const std::string& workDir,
                                        const std::function<std::string(const std::string&)>& resolve) {
  const Folder folders[] = {{"docker.data_root", c.Docker.DataRoot, true},
                            {"registry.data_path", c.Registry.DataPath, true},
                            {"docker.bin_root", c.Docker.BinRoot, false},
                            {"registry.bin_path", c.Registry.BinPath, false},
                            {"docker.config_path", c.Docker.ConfigPath, false},
                            {"registry.config_path", c.Registry.ConfigPath, false}};
  // An empty path here switches off the working folder rule in problemOf.
  const fs::path work = workDir.empty() ? fs::path() : normal(resolve(workDir));
  std::vector<std::string> problems;
  std::vector<fs::path> resolved;
  // A value that is not absolute gets an empty path, which keeps the indexes in step with folders
  // and is skipped in the overlap loop.
  for (const auto& f : folders) resolved.push_back(f.value.empty() || f.value.front() != '/' ? fs::path() : normal(resolve(f.value)));
  for (std::size_t i = 0; i < std::size(folders); ++i) {
    if (auto p = problemOf(folders[i], resolved[i], work); !p.empty()) {
      problems.push_back(p);
      continue;
    }
    if (!folders[i].data) continue;
    for (std::size_t j = 0; j < std::size(folders); ++j) {
      if (i == j || resolved[j].empty()) continue;
      // Checked both ways, since either folder may hold the other. Two overlapping data folders
      // are each reported, once from either side.
      if (within(resolved[i], resolved[j]) || within(resolved[j], resolved[i])) {
        problems.push_back(fmt::format("{}: \"{}\" overlaps {} (\"{}\"): give each its own folder", folders[i].key,
                                       folders[i].value, folders[j].key, folders[j].value));
        break;
      }
    }
  }
  return problems;
}

}  // namespace kv::config

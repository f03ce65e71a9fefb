/*
 * Finds the volume folders under the engine's data root, decides which an uninstall leaves, and
 * words the lines that tell the operator about them. The list read from disk feeds the decision,
 * and a list of volumes to keep then filters the folder's entries down to those that go. Nothing
 * is deleted here, and a folder that cannot be read gives an empty list, not an error.
 */
#include "internal/service/kept_volumes.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "internal/pkg/hostinfo/hostinfo.hpp"
#include "internal/pkg/utils/files.hpp"

namespace kv::service {
namespace {

namespace fs = std::filesystem;

// The local driver's record of the volumes' options and labels.
constexpr const char* kVolumeMetadata = "metadata.db";

bool kept(const std::vector<EngineVolume>& volumes, const std::string& name) {
  return std::any_of(volumes.begin(), volumes.end(), [&](const EngineVolume& v) { return v.name == name; });
}

// Quoted for a shell only when it needs it: the path is pasted by the operator.
std::string shellWord(const std::string& path) {
  if (path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-") ==
      std::string::npos)
    return path;
  std::string quoted = "'";
  // A single quote cannot stand inside single quotes, so each one closes the quoting, adds an
  // escaped quote and opens it again: /srv/it's becomes '/srv/it'\''s'.
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

std::vector<EngineVolume> ReadEngineVolumes(const std::string& dataRoot) {
  std::vector<EngineVolume> volumes;
  std::error_code ec;
  const fs::path dir = fs::path(dataRoot) / kEngineVolumesFolder;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // is_directory follows links, so the second test is what keeps a link to a folder from being
    // taken for a volume.
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    EngineVolume v{.name = it->path().filename().string(), .path = it->path().string()};
    const utils::FolderContent content = utils::ReadFolderContent((it->path() / "_data").string());
    v.holdsData = content.entries > 0;
    v.bytes = content.bytes;
    volumes.push_back(std::move(v));
  }
  // The directory iterator gives no set order; sorting keeps the operator's lines the same from
  // run to run.
  std::sort(volumes.begin(), volumes.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return volumes;
}

VolumeDecision DecideVolumes(const std::vector<EngineVolume>& volumes, bool removeVolumes) {
  VolumeDecision decision;
  for (const auto& v : volumes) {
    // An empty volume enters neither list: it gets no note, and VolumeEntriesToRemove, not finding
    // it among the kept, lets it go.
    if (!v.holdsData) continue;
    (removeVolumes ? decision.removed : decision.kept).push_back(v);
  }
  return decision;
}

std::string KeptVolumeNote(const EngineVolume& v) {
  return fmt::format("kept volume {} ({}) at {}: remove it with rm -rf {}, or uninstall with --remove-volumes",
                     v.name, hostinfo::HumanSize(v.bytes), v.path, shellWord(v.path));
}

std::string RemovedVolumeNote(const EngineVolume& v) {
  return fmt::format("removed volume {} ({}) at {}", v.name, hostinfo::HumanSize(v.bytes), v.path);
}

std::string VolumeTarget(const EngineVolume& v) {
  return fmt::format("volume {} ({}) and its data, {}", v.name, hostinfo::HumanSize(v.bytes), v.path);
}

std::vector<std::string> VolumeEntriesToRemove(const std::string& volumesDir, const std::vector<EngineVolume>& keep) {
  std::vector<std::string> names;
  std::error_code ec;
  // Goes over the raw entries, so stray files and links go too. With a, b and metadata.db on disk,
  // keeping a returns only b; keeping nothing returns all three.
  for (fs::directory_iterator it(volumesDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (kept(keep, name) || (!keep.empty() && name == kVolumeMetadata)) continue;
    names.push_back(name);
  }
  return names;
}

}  // namespace kv::service

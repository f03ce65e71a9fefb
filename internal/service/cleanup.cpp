#include "internal/service/cleanup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "internal/config/config_checks.hpp"
#include "internal/core/docker.hpp"
#include "internal/pkg/utils/mounts.hpp"
#include "internal/service/footprint.hpp"
#include "internal/service/kept_volumes.hpp"
#include "internal/service/recorder.hpp"

namespace kv::service {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kCleanupErrors = "cleanup errors: ";

// Joined with "; ", each without the prefix the joined error gets again.
std::string joinMessages(const std::vector<std::string>& messages) {
  std::string joined;
  for (std::string_view m : messages) {
    if (m.starts_with(kCleanupErrors)) m.remove_prefix(kCleanupErrors.size());
    joined += (joined.empty() ? "" : "; ") + std::string(m);
  }
  return joined;
}

bool inList(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Recorded files still there: ours go, and where the tool replaced a file
// the one from before comes back.
void removeRecordedFiles(Ownership& owned, std::vector<std::string>& failures) {
  for (const auto& f : owned.record()->files) {
    if (Present(f.path) && owned.MayRemove(f.path) && ::unlink(f.path.c_str()) != 0 && errno != ENOENT)
      failures.push_back(fmt::format("failed to remove {}: {}", f.path, errnoText(errno)));
    if (f.original.empty() || !Present(f.original)) continue;
    if (Present(f.path)) continue;  // ours was kept: the original stays beside it
    // Only what the install kept goes back: anything else put there since
    // (a link to another file above all) stays where it is, named.
    if (!f.originalSha256.empty() && DigestOf(f.original) != f.originalSha256) {
      failures.push_back(
          fmt::format("did not put back {}: {} is not the file korvanta kept there", f.path, f.original));
      continue;
    }
    if (::rename(f.original.c_str(), f.path.c_str()) != 0)
      failures.push_back(fmt::format("failed to put back {}: {}", f.path, errnoText(errno)));
  }
}

const std::vector<std::string>& layoutOf(const std::string& role) {
  static const std::vector<std::string> none;
  if (role == kEngineData) return EngineDataLayout();
  if (role == kRegistryData) return RegistryDataLayout();
  return none;
}

// The engine's data root without the named volumes that hold data, unless
// they are to go too: a project's database lives there, and taking the
// engine away must not take the data with it. With any kept, the root stays
// even when the tool made it.
Status cleanEngineData(const std::string& root, const std::vector<std::string>& heldBefore, bool madeByUs,
                       const VolumePolicy& volumes, Ownership& owned, const Note& note) {
  VolumeDecision decision;
  // Volumes that were there before the install were never the tool's.
  if (!inList(heldBefore, kEngineVolumesFolder)) decision = DecideVolumes(ReadEngineVolumes(root), volumes.remove);
  for (const auto& v : decision.removed) owned.note(RemovedVolumeNote(v));
  if (decision.kept.empty())
    return madeByUs ? RemoveDataFolders({root}, note) : RemoveOwnContent(root, EngineDataLayout(), heldBefore, note);
  std::vector<std::string> layout;
  for (const auto& entry : EngineDataLayout())
    if (entry != kEngineVolumesFolder) layout.push_back(entry);
  std::vector<std::string> failures;
  if (auto s = RemoveOwnContent(root, layout, heldBefore, note); !s) failures.push_back(s.error().message());
  const std::string volumesDir = (fs::path(root) / kEngineVolumesFolder).string();
  if (auto s = RemoveOwnContent(volumesDir, VolumeEntriesToRemove(volumesDir, decision.kept), {}, note); !s)
    failures.push_back(s.error().message());
  for (const auto& v : decision.kept) owned.note(KeptVolumeNote(v));
  if (failures.empty()) return {};
  return failf("cleanup errors: %s", joinMessages(failures));
}

void cleanDataFolders(Ownership& owned, const VolumePolicy& volumes, const Note& note,
                      std::vector<std::string>& failures) {
  for (const auto& d : owned.record()->folders) {
    if (d.role.empty() || d.role == kConfigFolder || !Present(d.path)) continue;
    Status s = d.role == kEngineData ? cleanEngineData(d.path, d.heldBefore, !d.existedBefore, volumes, owned, note)
               : d.existedBefore     ? RemoveOwnContent(d.path, layoutOf(d.role), d.heldBefore, note)
                                     : RemoveDataFolders({d.path}, note);
    if (!s) failures.push_back(s.error().message());
    if (d.existedBefore && d.mode != 0 && ::chmod(d.path.c_str(), d.mode) != 0)
      failures.push_back(fmt::format("failed to restore the mode of {}: {}", d.path, errnoText(errno)));
    if (d.existedBefore)
      owned.note(fmt::format("kept {}: it was there before the install; only the {} content was removed", d.path,
                             d.role == kEngineData ? "engine's" : "registry's"));
  }
}

// Whether a file of the record that the uninstall kept lies below dir.
bool holdsKeptFile(const record::HostRecord& r, const std::string& dir) {
  return std::any_of(r.files.begin(), r.files.end(), [&](const record::FileEntry& f) {
    return f.path.rfind(dir + "/", 0) == 0 && Present(f.path);
  });
}

// Folders the tool made, deepest first: a configuration folder whole (the
// engine keeps files of its own there), any other only once nothing is left
// in it, since the operator may have put things there since.
void removeMadeFolders(Ownership& owned, std::vector<std::string>& failures, const std::string& recordFolder) {
  std::vector<const record::FolderEntry*> made;
  for (const auto& d : owned.record()->folders)
    if (!d.existedBefore && (d.role.empty() || d.role == kConfigFolder)) made.push_back(&d);
  std::sort(made.begin(), made.end(), [](const auto* a, const auto* b) { return a->path.size() > b->path.size(); });
  for (const auto* d : made) {
    const std::string& dir = d->path;
    if (!Present(dir) || RefusedForRemoval(dir) || dir == recordFolder) continue;
    if (d->role == kConfigFolder && !holdsKeptFile(*owned.record(), dir)) {
      std::error_code ec;
      fs::remove_all(dir, ec);
      if (ec) failures.push_back(fmt::format("failed to remove {}: {}", dir, ec.message()));
      continue;
    }
    if (::rmdir(dir.c_str()) != 0 && (errno == ENOTEMPTY || errno == EEXIST))
      owned.note(fmt::format("kept {}: it holds files korvanta did not make", dir));
  }
}

// No record: the data folders lose only the engine's and the registry's own
// content, and go when nothing else is in them.
Status cleanLegacy(Ownership& owned, const config::Config& c, const VolumePolicy& volumes, const Note& note) {
  if (!owned.legacyInstall()) return {};
  std::vector<std::string> failures;
  // The generated files it knows, and those the engine keeps in its own
  // configuration folder.
  std::vector<std::string> engineOwn;
  for (const auto& own : core::EngineConfigFiles())
    engineOwn.push_back(std::string(core::kEngineConfigDir) + "/" + own);
  std::vector<std::string> files = KnownGeneratedFiles(c);
  files.insert(files.end(), engineOwn.begin(), engineOwn.end());
  for (const auto& f : files) {
    if (!Present(f) || (!owned.MayRemove(f) && !inList(engineOwn, f))) continue;
    if (::unlink(f.c_str()) != 0 && errno != ENOENT)
      failures.push_back(fmt::format("failed to remove {}: {}", f, errnoText(errno)));
  }
  const std::pair<std::string, const std::vector<std::string>*> data[] = {
      {c.Docker.DataRoot, &EngineDataLayout()}, {c.Registry.DataPath, &RegistryDataLayout()}};
  for (const auto& [dir, layout] : data) {
    if (!Present(dir)) continue;
    Status s = dir == c.Docker.DataRoot ? cleanEngineData(dir, {}, false, volumes, owned, note)
                                        : RemoveOwnContent(dir, *layout, {}, note);
    if (!s) failures.push_back(s.error().message());
    if (::rmdir(dir.c_str()) != 0 && errno == ENOTEMPTY)
      owned.note(fmt::format("kept {}: it holds files korvanta did not make", dir));
  }
  for (const auto& dir : {c.Registry.ConfigPath, c.Docker.ConfigPath, std::string(core::kEngineConfigDir)})
    if (!RefusedForRemoval(dir)) ::rmdir(dir.c_str());  // only when empty
  if (failures.empty()) return {};
  return failf("cleanup errors: %s", joinMessages(failures));
}

}  // namespace

bool RefusedForRemoval(const std::string& dir) { return !config::ProtectedFolder(dir).empty(); }

Status RemoveDataFolders(const std::vector<std::string>& dirs, const Note& note) {
  std::vector<std::string> messages;
  for (const std::string& dir : dirs) {
    if (RefusedForRemoval(dir)) {
      messages.push_back(fmt::sprintf("Failed to remove %s: refusing to remove a system folder", dir));
      continue;
    }
    // The engine mounts its data root onto itself where the root's
    // propagation is private, and leaves that behind when it stops.
    auto unmounted = utils::UnmountUnder(dir, note);
    if (!unmounted)
      messages.push_back(fmt::sprintf("Failed to unmount under %s: %s", dir, unmounted.error().message()));
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      messages.push_back(fmt::sprintf("Failed to remove %s: %s", dir, ec.message()));
    }
  }
  if (messages.empty()) return {};
  return failf("cleanup errors: %s", joinMessages(messages));
}

Status RemoveOwnContent(const std::string& dir, const std::vector<std::string>& layout,
                        const std::vector<std::string>& heldBefore, const Note& note) {
  std::vector<std::string> messages;
  for (const auto& name : layout) {
    const std::string entry = (fs::path(dir) / name).string();
    if (inList(heldBefore, name) || !Present(entry)) continue;
    if (auto s = utils::UnmountUnder(entry, note); !s)
      messages.push_back(fmt::sprintf("Failed to unmount under %s: %s", entry, s.error().message()));
    std::error_code ec;
    fs::remove_all(entry, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      messages.push_back(fmt::sprintf("Failed to remove %s: %s", entry, ec.message()));
  }
  // The folder itself is not unmounted: what is mounted there may be the
  // operator's.
  if (messages.empty()) return {};
  return failf("cleanup errors: %s", joinMessages(messages));
}

Status CleanUpOwned(Ownership& owned, const config::Config& config, const Note& note, const std::string& recordFolder,
                    const VolumePolicy& volumes) {
  if (!owned.hasRecord()) return cleanLegacy(owned, config, volumes, note);
  std::vector<std::string> failures;
  removeRecordedFiles(owned, failures);
  cleanDataFolders(owned, volumes, note, failures);
  removeMadeFolders(owned, failures, recordFolder);
  if (failures.empty()) return {};
  return failf("cleanup errors: %s", joinMessages(failures));
}

}  // namespace kv::service

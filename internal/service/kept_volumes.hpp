// The engine's volumes are where a project keeps its databases: an
// uninstall takes the engine away but leaves every named volume that holds
// data, unless told to remove them, and tells the operator where each is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv::service {

// The folder of the engine's data root that holds its volumes.
inline constexpr const char* kEngineVolumesFolder = "volumes";

struct EngineVolume {
  std::string name;
  std::string path;  // <data root>/volumes/<name>
  bool holdsData = false;
  std::uint64_t bytes = 0;
};

// The volumes under dataRoot/volumes, in name order; the engine's own
// metadata file is not one.
[[nodiscard]] std::vector<EngineVolume> ReadEngineVolumes(const std::string& dataRoot);

// Which volumes stay: with removeVolumes none; otherwise every volume holding
// data, named or a container's own. The others go with the engine.
struct VolumeDecision {
  std::vector<EngineVolume> kept;
  std::vector<EngineVolume> removed;  // those holding data, told by name
};
[[nodiscard]] VolumeDecision DecideVolumes(const std::vector<EngineVolume>& volumes, bool removeVolumes);

// The closing screen's line for a volume left on the host, and for one taken.
[[nodiscard]] std::string KeptVolumeNote(const EngineVolume& volume);
[[nodiscard]] std::string RemovedVolumeNote(const EngineVolume& volume);
// What the confirmation lists for a volume --remove-volumes takes.
[[nodiscard]] std::string VolumeTarget(const EngineVolume& volume);

// The entries of volumesDir that go: all but the kept volumes and, when any
// is kept, the engine's metadata of them, so that an engine started on the
// same data root finds them as they were.
[[nodiscard]] std::vector<std::string> VolumeEntriesToRemove(const std::string& volumesDir,
                                                             const std::vector<EngineVolume>& kept);

}  // namespace kv::service

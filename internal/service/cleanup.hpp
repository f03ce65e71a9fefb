// The last step of an uninstall: what is left of the tool's own after the
// components took their programs and units away. Only what the host record
// says the tool made goes; a folder that was there before keeps everything
// the tool did not put there.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/pkg/errors/errors.hpp"
#include "internal/service/ownership.hpp"

namespace kv::service {

using Note = std::function<void(const std::string&)>;

// What an uninstall does with the engine's named volumes that hold data.
struct VolumePolicy {
  bool remove = false;  // uninstall --remove-volumes
};

// The root, a top-level folder or a system folder, however the path is
// written ("/var/lib/", "/usr/local/../local"): never removed, by the rule
// the configuration's folders are held to.
[[nodiscard]] bool RefusedForRemoval(const std::string& dir);

// Unmounts what is mounted under each folder (deepest first) and removes it
// whole; a folder that is not there is done. Refused folders are never
// touched. Every folder is tried; the error lists each failure. `note` hears
// of a mount only detached lazily.
[[nodiscard]] Status RemoveDataFolders(const std::vector<std::string>& dirs, const Note& note);

// Takes out of dir only the entries named in layout that were not there
// before (heldBefore), unmounting under each first.
[[nodiscard]] Status RemoveOwnContent(const std::string& dir, const std::vector<std::string>& layout,
                                      const std::vector<std::string>& heldBefore, const Note& note);

// Everything of the tool's that the components leave: recorded files, the
// originals they replaced put back, the data folders (whole when the tool
// made them, else only the engine's and the registry's own content), and
// the folders the tool made when nothing else is in them. Each folder left
// is told in the ownership's notes with the reason.
// `recordFolder`, the folder of the host record, is left to the caller,
// which removes it with the record once the record is settled.
// The engine's named volumes that hold data stay (each told in the notes)
// unless `volumes` says they go.
[[nodiscard]] Status CleanUpOwned(Ownership& owned, const config::Config& config, const Note& note,
                                  const std::string& recordFolder = "", const VolumePolicy& volumes = {});

}  // namespace kv::service

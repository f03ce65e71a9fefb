// What an image archive holds, read from its manifest.json (the docker-save
// layout) or its index.json (the OCI layout): per image its tags, its config
// and its layers, each tied to the entry that holds its bytes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/registry/archive.hpp"
#include "internal/pkg/registry/client.hpp"
#include "internal/pkg/registry/manifest.hpp"

namespace kv::registry {

struct ArchiveLayer {
  std::string entry;      // cleaned path inside the archive
  std::string diffId;     // of the uncompressed tar, from the config
  std::string digest;     // of the bytes as stored, when the archive says; else ""
  std::string mediaType;  // when the archive says; else ""
  std::int64_t size = 0;  // bytes as stored
};

// The config is not held: it may be large, and many images of one archive
// may share it. Its entry is streamed when it is pushed.
struct ArchiveImage {
  std::vector<std::string> repoTags;  // "repo:tag" as saved; may be empty
  std::string configEntry;            // cleaned path inside the archive
  std::string configDigest;
  std::int64_t configSize = 0;
  std::vector<ArchiveLayer> layers;
  // The registry manifest the archive carries (OCI layout), put as it is so
  // that its digest stays the one the image had where it came from.
  std::optional<Manifest> original;
};

// Every image of the archive, in the archive's order. `arch` picks the entry
// of a nested multi-architecture index. Each config is read once however
// many images share it, and what is held stays small whatever the archive
// holds. A tag listed for two images is refused: which one it names would
// depend on the reader (the engine's own load keeps the last).
[[nodiscard]] Result<std::vector<ArchiveImage>> ReadArchiveImages(const ImageArchive& archive,
                                                                  const std::string& arch);

// Of an archive's images, the one saved as `wanted` ("repo:tag"), else the
// first saved under `repository` with any tag, else the first; none when the
// archive holds no image. Another tag of the repository is taken only from
// within the archive, never from anywhere else.
const ArchiveImage* PickImage(const std::vector<ArchiveImage>& images, const std::string& wanted,
                              const std::string& repository);

}  // namespace kv::registry

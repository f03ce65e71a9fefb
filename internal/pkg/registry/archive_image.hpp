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
  // Full references as saved: manifest.json's RepoTags, an OCI index entry's
  // io.containerd.image.name, and its org.opencontainers.image.ref.name when
  // that is a full reference. May be empty.
  std::vector<std::string> repoTags;
  // Bare org.opencontainers.image.ref.name values ("2.0"): a tag without a
  // repository, as skopeo, umoci and the engine's own save write them.
  std::vector<std::string> refNames;
  std::string configEntry;  // cleaned path inside the archive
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
[[nodiscard]] Result<std::vector<ArchiveImage>> ReadArchiveImages(const ImageArchive& archive, const std::string& arch);

// Of an archive's images, the one its file name asks for (`repository`,
// `tag`), in this order: one saved as repository:tag, a registry part
// ("localhost/", "docker.io/library/") left out on either side; one whose
// bare ref name is the tag; one saved under the repository with another
// tag; the archive's only image. Where a rule fits two different images, or
// none fits and the archive holds several, the choice is refused, naming
// the references the archive holds: a wrong image under the asked-for tag
// is worse than none.
[[nodiscard]] Result<const ArchiveImage*> PickImage(const std::vector<ArchiveImage>& images,
                                                    const std::string& repository, const std::string& tag);

// "localhost/a:1" and "docker.io/library/a:1" -> "a:1"; a name without a
// registry part is returned as it is.
std::string WithoutRegistry(const std::string& reference);

}  // namespace kv::registry

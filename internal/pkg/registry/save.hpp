// An image written as an archive that `docker load` reads (manifest.json)
// and that is an OCI layout too (index.json, blobs/sha256/...), with the
// blobs exactly as the registry holds them. Loaded straight into a registry
// later, the image keeps its manifest digest and layer digests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/registry/client.hpp"
#include "internal/pkg/registry/copy.hpp"

namespace kv::registry {

// Told after each blob is in the archive.
using BlobDone = std::function<void(const Descriptor& blob)>;

// Streams the image's blobs from the registry into `path`, written as
// `partial` (on the same file system, in a folder that no reader of `path`'s
// folder looks into) and renamed into place once every blob matched its
// digest and the file is flushed; `reference` ("name-arm64:1.0") is the name
// docker load gives. An interrupted save leaves `path` as it was.
[[nodiscard]] Status SaveImage(const Client& client, const std::string& repository, const ResolvedImage& image,
                               const std::string& reference, const std::string& path, const std::string& partial,
                               const BlobDone& done = {});

// True when the archive at path carries exactly this manifest and every
// blob it names hashes to its digest: a bundle made before is kept.
bool ArchiveHoldsImage(const std::string& path, const Manifest& manifest);

}  // namespace kv::registry

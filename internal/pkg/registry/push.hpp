// Pushing an image read from an archive: its config and layers are uploaded
// straight from the archive's entries unless the registry already has them,
// each layer checked against the config's diff_id on the way, then the
// manifest that names them.
#pragma once

#include <string>
#include <vector>

#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/registry/archive_image.hpp"
#include "internal/pkg/registry/client.hpp"

namespace kv::registry {

// The config blob, streamed from the archive; returns its descriptor. A
// blob the registry holds broken is sent again.
[[nodiscard]] Result<Descriptor> PushConfig(const Client& client, const std::string& repository,
                                            const ImageArchive& archive, const ArchiveImage& image);

// One layer, streamed from the archive. Its bytes must hash to the layer's
// stored digest when the archive names one, and, unpacked when they are
// gzip or zstd (every member or frame complete), to its diff_id; otherwise
// nothing is committed. xz and bzip2 layers are refused: no registry media
// type names them. A layer the registry already holds is not sent; a plain
// one filed under a digest other than its diff_id is refused, and a
// compressed one is read to check it unless `vouched` (a verified bundle's
// manifest lists the digest it is filed under for this image). A blob the
// registry holds broken is sent again.
[[nodiscard]] Result<Descriptor> PushLayer(const Client& client, const std::string& repository,
                                           const ImageArchive& archive, const ArchiveLayer& layer,
                                           bool vouched = false);

// The manifest to put: the archive's own when it has one, else a schema 2
// manifest of the pushed blobs.
Manifest ManifestFor(const ArchiveImage& image, const Descriptor& config, const std::vector<Descriptor>& layers);

}  // namespace kv::registry

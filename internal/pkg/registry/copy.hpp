// Images taken from one registry: a reference resolved to one
// architecture's image manifest, and blobs streamed from one registry into
// another without touching the disk.
#pragma once

#include <string>

#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/registry/client.hpp"
#include "internal/pkg/registry/manifest.hpp"

namespace kv::registry {

struct ResolvedImage {
  Manifest manifest;  // an image manifest, never an index
  ImageManifest parsed;
};

// The image manifest of repository:reference; a manifest list or OCI index
// is narrowed to its linux/arch entry.
[[nodiscard]] Result<ResolvedImage> ResolveImage(const Client& client, const std::string& repository,
                                                 const std::string& reference, const std::string& arch);

// Streams one blob from `from` into `to` unless `to` holds it already (one
// it holds broken is sent again); the bytes must hash to the digest or
// nothing is committed.
[[nodiscard]] Status CopyBlob(const Client& from, const std::string& fromRepository, const Client& to,
                              const std::string& toRepository, const Descriptor& blob);

// Every blob of the image, then its manifest as toRepository:tag.
[[nodiscard]] Status CopyImage(const Client& from, const std::string& fromRepository, const ResolvedImage& image,
                               const Client& to, const std::string& toRepository, const std::string& tag);

}  // namespace kv::registry

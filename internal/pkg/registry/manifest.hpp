// Image manifests and indexes of the Docker and OCI formats: reading the
// blobs an image is made of, choosing one architecture's entry of an index,
// and writing the manifest of an image read from a docker-save archive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/pkg/errors/errors.hpp"

namespace kv::registry {

inline constexpr const char* kDockerManifest = "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr const char* kDockerManifestList = "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr const char* kDockerConfig = "application/vnd.docker.container.image.v1+json";
inline constexpr const char* kDockerLayer = "application/vnd.docker.image.rootfs.diff.tar";
inline constexpr const char* kDockerLayerGzip = "application/vnd.docker.image.rootfs.diff.tar.gzip";
inline constexpr const char* kOciLayerZstd = "application/vnd.oci.image.layer.v1.tar+zstd";
inline constexpr const char* kOciManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr const char* kOciIndex = "application/vnd.oci.image.index.v1+json";

// Every manifest kind a GET may be answered with.
std::string ManifestAccept();

struct Descriptor {
  std::string mediaType;
  std::string digest;  // "sha256:<64 hex>", checked on reading
  std::int64_t size = 0;
};

struct ImageManifest {
  std::string mediaType;
  Descriptor config;
  std::vector<Descriptor> layers;
};

// True for "sha256:" followed by 64 lower-case hexadecimal digits: the only
// digests let into a URL or a file name.
bool ValidDigest(const std::string& digest);

bool IsIndex(const std::string& mediaType);

// The manifest's media type: its own field, else the one it was served as.
[[nodiscard]] Result<ImageManifest> ParseImageManifest(const std::string& bytes, const std::string& servedAs = "");

// The linux entry of a manifest list or OCI index for `arch` ("amd64",
// "arm64"); fails naming the architectures it offers.
[[nodiscard]] Result<Descriptor> PickPlatform(const std::string& indexBytes, const std::string& arch);

// A schema 2 manifest for a config and its layers, as the engine pushes one.
std::string BuildManifest(const Descriptor& config, const std::vector<Descriptor>& layers);

}  // namespace kv::registry

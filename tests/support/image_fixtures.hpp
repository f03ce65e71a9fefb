// Small images made without an engine, for the registry tests: layers are
// tars written with libarchive, configs name their diff_ids, and an image
// can be written as a docker-save archive or published to a registry.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/registry/client.hpp"

namespace kv::testsupport {

// A tar holding the given files (path -> content).
std::string TarOf(const std::map<std::string, std::string>& files);

struct TestImage {
  std::vector<std::string> layers;  // uncompressed layer tars
  std::string config;               // JSON with the layers' diff_ids
  std::string configDigest() const;
};

// An image of `layers` layers whose files carry `marker`, so that two
// images never share an id; `arch` goes into the config.
TestImage MakeTestImage(const std::string& marker, int layers = 2, const std::string& arch = "amd64");

// The layer is gzip-compressed in the registry, as an engine pushes it.
[[nodiscard]] Result<registry::Manifest> PublishImage(const registry::Client& client, const std::string& repository,
                                                      const std::string& tag, const TestImage& image);

// Writes a docker-save archive: manifest.json (or the given text in its
// place), the config and <n>/layer.tar per layer.
[[nodiscard]] Status WriteDockerSave(const std::string& path, const TestImage& image,
                                     const std::vector<std::string>& repoTags, const std::string& manifestJson = "");

// A tar file of the given entries, in this order (names may repeat).
[[nodiscard]] Status WriteTarFile(const std::string& path,
                                  const std::vector<std::pair<std::string, std::string>>& entries);

// An OCI image layout folder: each image's config and plain layers filed
// under their digests, its manifest, and an index.json entry with the given
// annotations. Returns each image's manifest digest, in order.
struct LayoutImage {
  TestImage image;
  std::map<std::string, std::string> annotations;
};
[[nodiscard]] Result<std::vector<std::string>> WriteOciLayout(const std::string& dir,
                                                              const std::vector<LayoutImage>& images);

// gzip of bytes (deterministic: no name, no time).
std::string Gzip(const std::string& bytes);

}  // namespace kv::testsupport

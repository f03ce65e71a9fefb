// Filling the local registry from image archives on disk. Each archive
// (docker-save or OCI layout) is read in place: its config and layers go
// straight into the local registry over the registry's HTTP API, then the
// manifest under the name and tag of the archive's file name. The engine is
// not involved and keeps no copy. Blobs of several archives are uploaded at
// once; manifests are put in name order and the first failing archive ends
// the load, so no archive after it gets its tag.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/core/image_tally.hpp"
#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/logger/logger.hpp"

namespace kv::registry {
struct ArchiveImage;
}

namespace kv::core {

// How many blobs are uploaded at the same time. Each holds one upload chunk
// in memory, which bounds what a load needs whatever the layers' sizes.
inline constexpr int kParallelBlobs = 4;
inline constexpr std::size_t kLoadChunk = 4 << 20;

// Archive name to the repository its image was saved under, where the two
// differ. The install and the bundle manifest choose an archive's image
// with the same names.
inline const std::map<std::string, std::string> kArchiveRepositories = {{"nginx", "nginxinc/nginx-unprivileged"}};

// What a verified bundle manifest says of one archive: the digest of the
// image manifest it is pushed with, and of its layers as stored. Empty
// fields say nothing.
struct ExpectedImage {
  std::string manifestDigest;
  std::vector<std::string> layers;
  std::string configDigest;
};

// A folder of the image directory that is loaded as an image: one that
// holds an OCI layout or the engine's save unpacked, or is named "name#tag".
// Links are not followed.
bool IsImageFolder(const std::string& path);

class ImageOfflineManager {
 public:
  // imageMapping: archive name to the repository its image was saved under
  // ("nginx" -> "nginxinc/nginx-unprivileged").
  ImageOfflineManager(const config::Config& config, std::shared_ptr<logger::Logger> logger,
                      std::map<std::string, std::string> imageMapping);

  // Every file of imageDir is an archive named "name#tag", pushed as
  // <local registry>/name:tag; so is every folder that holds an image (an
  // OCI layout, the engine's save unpacked) or is named like one. An empty
  // folder succeeds without a request. Blobs the registry holds already are
  // not sent again.
  [[nodiscard]] Status LoadOfflineImages(const std::string& imageDir);

  // A line for each archive whose blobs are all in the registry, as it
  // happens.
  void SetImageProgress(ImageProgress report) { progress_ = std::move(report); }

  // By archive file name ("nginx#1.26-alpine"): a config, layer or manifest
  // that is not the one the bundle's manifest names (the archive changed
  // after it was verified) fails its archive, and its tag is never put; so
  // does an archive the manifest does not name.
  void SetExpectedImages(std::map<std::string, ExpectedImage> expected) { expected_ = std::move(expected); }

 private:
  struct Planned;
  // Reads one archive and picks the image to push; nothing is sent yet.
  [[nodiscard]] Result<Planned> planArchive(const std::string& dir, const std::string& fileName) const;
  [[nodiscard]] Status matchesVerified(const std::string& fileName, const registry::ArchiveImage& image) const;
  const ExpectedImage* expectedFor(const std::string& fileName) const;
  // Uploads the blobs of every planned archive; the errors per archive.
  std::vector<std::optional<Error>> pushBlobs(std::vector<Planned>& plans) const;
  std::vector<std::optional<Error>> runTimed(const std::vector<std::function<Status()>>& tasks,
                                             const std::vector<std::size_t>& owner,
                                             const std::vector<Planned>& plans) const;
  [[nodiscard]] Status putManifest(const Planned& plan) const;

  const config::Config& config_;
  std::shared_ptr<logger::Logger> logger_;
  std::map<std::string, std::string> imageMapping_;
  ImageProgress progress_;
  std::optional<std::map<std::string, ExpectedImage>> expected_;  // set: the bundle verified
};

}  // namespace kv::core

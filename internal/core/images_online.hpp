// Filling the local registry from a remote one: every configured image,
// built for this machine's architecture, is copied registry to registry over
// the HTTP API (no engine in between) under the local registry's address,
// up to five images at a time.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "internal/config/config.hpp"
#include "internal/core/image_tally.hpp"
#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/logger/logger.hpp"
#include "internal/pkg/registry/client.hpp"

namespace kv::core {

// The container world's name of the architecture this tool is built for.
#if defined(__aarch64__)
inline constexpr const char* kImageArch = "arm64";
#else
inline constexpr const char* kImageArch = "amd64";
#endif

// How many images are pulled, tagged and pushed at the same time.
inline constexpr int kMaxConcurrentImages = 5;

class ImageOnlineManager {
 public:
  // archMapping holds kernel machine names ("x86_64" -> "amd64", "aarch64"
  // -> "arm64"). The image architecture is kImageArch looked up in it, the
  // mapped value when there is an entry, else kImageArch itself: with the
  // kernel names as keys, "amd64" and "arm64" pass through unchanged.
  ImageOnlineManager(const config::Config& config, std::shared_ptr<logger::Logger> logger,
                     std::map<std::string, std::string> archMapping);

  // Logs in once, then processes every configured image, five at a time; a
  // failing image never stops the others, and the error lists every failure.
  // No configured image is an error ("no images specified for download"),
  // told after the login.
  [[nodiscard]] Status PullOnlineImages();

  // A line for each image copied (or failed), as it happens.
  void SetImageProgress(ImageProgress report) { progress_ = std::move(report); }

  // Proves the credentials against the remote registry (GET /v2/), as a
  // login does; the password goes only into the Authorization header.
  [[nodiscard]] Status loginRegistry();
  // "name#tag" -> {name, tag}; exactly one '#', empty pieces accepted.
  [[nodiscard]] static Result<std::pair<std::string, std::string>> parseImageName(const std::string& spec);
  // host/namespace/name-arch:tag
  std::string buildImagePath(const std::string& name, const std::string& tag) const;
  // name-arch:tag
  std::string buildRegistryImageName(const std::string& name, const std::string& tag) const;
  // Copies one image: its manifest (the architecture's entry of a list),
  // blobs the local registry lacks, then the manifest under the local name.
  // Virtual so that a test can watch how many images run at once.
  [[nodiscard]] virtual Status processImage(const std::string& spec);
  virtual ~ImageOnlineManager() = default;

 private:
  std::string imageArch() const;
  registry::Client remoteClient() const;

  const config::Config& config_;
  std::shared_ptr<logger::Logger> logger_;
  std::map<std::string, std::string> archMapping_;
  ImageProgress progress_;
};

}  // namespace kv::core

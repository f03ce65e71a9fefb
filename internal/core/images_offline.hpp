// Filling the local registry from image archives on disk: each archive is
// loaded into the engine, the image it brought is found, tagged with the
// local registry's address and pushed. Archives go one at a time, in name
// order; the first failure ends the load.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/logger/logger.hpp"
#include "internal/pkg/utils/system.hpp"

namespace kv::core {

class ImageOfflineManager {
 public:
  // imageMapping: archive name to the repository its image is known under
  // in the engine ("nginx" -> "nginxinc/nginx-unprivileged").
  ImageOfflineManager(const config::Config& config, std::shared_ptr<logger::Logger> logger,
                      std::map<std::string, std::string> imageMapping,
                      utils::ProcessRunner& runner = utils::defaultRunner());

  // Every entry of imageDir that is not a folder is an archive named
  // "name#tag", pushed as 127.0.0.1:5000/name:tag. An empty folder succeeds
  // without running anything.
  [[nodiscard]] Status LoadOfflineImages(const std::string& imageDir);

  // `docker load -i archivePath`; returns the images its output names
  // ("Loaded image: repo:tag" gives repo:tag, "Loaded image ID: id" the id).
  [[nodiscard]] Result<std::vector<std::string>> loadOfflineImage(const std::string& archivePath);
  // Tags and pushes the image the archive brought: the one `docker load`
  // named (preferring the archive's repository and tag when it named
  // several), else the listed image whose repository and tag both match.
  // Never another tag of the same repository: an engine that already holds
  // mysql:5.7 must not get it pushed as mysql:8.0.37.
  [[nodiscard]] Status tagAndPushOfflineImage(const std::string& fileName, const std::vector<std::string>& loaded = {});

 private:
  const config::Config& config_;
  std::shared_ptr<logger::Logger> logger_;
  std::map<std::string, std::string> imageMapping_;
  utils::ProcessRunner& runner_;
};

}  // namespace kv::core

// Filling the local registry from image archives on disk: each archive is
// loaded into the engine, the image it brought is found, tagged with the
// local registry's address and pushed. Archives go one at a time, in name
// order; the first failure ends the load.
#pragma once

#include <map>
#include <memory>
#include <string>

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

  // `docker load -i archivePath`.
  [[nodiscard]] Status loadOfflineImage(const std::string& archivePath);
  // Finds the loaded image for the archive's file name (the first listed
  // image of its repository, whatever its tag), tags and pushes it.
  [[nodiscard]] Status tagAndPushOfflineImage(const std::string& fileName);

 private:
  const config::Config& config_;
  std::shared_ptr<logger::Logger> logger_;
  std::map<std::string, std::string> imageMapping_;
  utils::ProcessRunner& runner_;
};

}  // namespace kv::core

/*
 * Copies each configured image from a remote registry to the local one, with one thread per image.
 * PullOnlineImages checks the login first, then each task splits its "name#tag", derives both
 * registry names from it, resolves the manifest on the remote side and hands it to the copy. The
 * tasks share the semaphore and the mutex-guarded error list, while each builds registry clients
 * of its own. Failures are gathered as text and become one error at the end.
 */
#include "internal/core/images_online.hpp"

#include <chrono>

#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/pkg/registry/copy.hpp"

namespace kv::core {

ImageOnlineManager::ImageOnlineManager(const config::Config& config, std::shared_ptr<logger::Logger> logger,
                                       std::map<std::string, std::string> archMapping)
    : config_(config), logger_(std::move(logger)), archMapping_(std::move(archMapping)) {}

std::string ImageOnlineManager::imageArch() const {
  const auto it = archMapping_.find(kImageArch);
  return it != archMapping_.end() ? it->second : kImageArch;
}

Result<std::pair<std::string, std::string>> ImageOnlineManager::parseImageName(const std::string& spec) {
  const auto hash = spec.find('#');
  // The second search starts just after the first '#': "nginx#1.26" has hash 5 and gives "nginx"
  // and "1.26", while "a#b#c" is refused for the '#' at position 3.
  if (hash == std::string::npos || spec.find('#', hash + 1) != std::string::npos) {
    return failf("invalid image name format: %s, expected format: name#tag", spec);
  }
  return std::pair{spec.substr(0, hash), spec.substr(hash + 1)};
}

// The architecture goes into the repository name, not the tag: "nginx" and "1.26" on amd64 give
// "nginx-amd64:1.26". processImage builds the same name-arch form by itself for its two
// repositories, so the spellings must change together.
std::string ImageOnlineManager::buildRegistryImageName(const std::string& name, const std::string& tag) const {
  return fmt::format("{}-{}:{}", name, imageArch(), tag);
}

std::string ImageOnlineManager::buildImagePath(const std::string& name, const std::string& tag) const {
  return fmt::format("{}/{}/{}", config_.Download.RegistryHost, config_.Download.RegistryNamespace,
                     buildRegistryImageName(name, tag));
}

registry::Client ImageOnlineManager::remoteClient() const {
  return registry::Client(registry::Client::BaseFor(config_.Download.RegistryHost),
                          {config_.Download.RegistryUsername, config_.Download.RegistryPassword});
}

// Nothing of the login is kept: this client is dropped after the ping, and processImage makes its
// own from the same credentials. Refused credentials thus end the run here once, before a thread
// is started.
Status ImageOnlineManager::loginRegistry() {
  logger_->Info("Logging in to Docker registry...");
  if (auto ping = remoteClient().Ping(); !ping) return failWrap("failed to login to registry", ping.error());
  logger_->Info("Successfully logged in to Docker registry");
  return {};
}

Status ImageOnlineManager::processImage(const std::string& spec) {
  logger_->Info(fmt::format("Processing image: {}", spec));
  auto parsed = parseImageName(spec);
  if (!parsed) return failf("failed to parse image name: %s", parsed.error().message());
  const auto& [name, tag] = *parsed;
  const std::string remote = buildImagePath(name, tag);
  const std::string local = fmt::format("{}/{}", config_.RegistryAddress(), buildRegistryImageName(name, tag));
  const std::string remoteRepository = config_.Download.RegistryNamespace + "/" + name + "-" + imageArch();
  // The local side has no namespace: with namespace "lib" on amd64, "nginx#1.26" is read from
  // lib/nginx-amd64 and written to nginx-amd64.
  const std::string localRepository = name + "-" + imageArch();

  // Registry to registry: the manifest is what is "pulled"; the blobs
  // stream from one registry into the other while the image is "pushed".
  const registry::Client from = remoteClient();
  logger_->Info(fmt::format("Pulling image from: {}", remote));
  auto image = registry::ResolveImage(from, remoteRepository, tag, imageArch());
  if (!image) return failf("failed to pull image %s: %s", remote, image.error().message());
  logger_->Info(fmt::format("Successfully pulled image: {}", remote));

  logger_->Info(fmt::format("Tagging image as: {}", local));
  logger_->Info("Successfully tagged image");

  logger_->Info(fmt::format("Pushing image to local registry: {}", local));
  const registry::Client to(config_.RegistryBaseURL());
  if (auto s = registry::CopyImage(from, remoteRepository, *image, to, localRepository, tag); !s) {
    return failf("failed to push image to local registry: %s", s.error().message());
  }
  logger_->Info("Successfully pushed image to local registry");
  logger_->Info(fmt::format("Completed processing image: {}", spec));
  return {};
}

Status ImageOnlineManager::PullOnlineImages() {
  logger_->Info("Starting online image download process...");
  if (auto s = loginRegistry(); !s) return failWrap("failed to login to registry", s.error());

  const std::vector<std::string> images = config_.GetImages();
  if (images.empty()) return fail("no images specified for download");

  // Every image gets its own task at once; the semaphore lets five of them
  // work. Failures are kept in the order the failing tasks finished.
  std::counting_semaphore<kMaxConcurrentImages> slots(kMaxConcurrentImages);
  std::mutex errorsMutex;
  std::vector<std::string> errors;
  errors.reserve(images.size());
  {
    // A jthread joins when it is destroyed, so the check of errors after this block runs with no
    // task left and needs no lock.
    std::vector<std::jthread> tasks;
    tasks.reserve(images.size());
    ImageTally tally(progress_, "Pulling", images.size());
    for (const std::string& spec : images) {
      tasks.emplace_back([&, spec] {
        slots.acquire();
        // Taken once the slot is held, so the wait for a slot does not count towards the image's
        // time.
        const auto started = std::chrono::steady_clock::now();
        auto s = processImage(spec);
        tally.Finished(spec, std::chrono::steady_clock::now() - started, s.has_value());
        if (!s) {
          std::lock_guard lock(errorsMutex);
          errors.push_back(fmt::format("failed to process image {}: {}", spec, s.error().message()));
        }
        slots.release();
      });
    }
  }  // joins every task

  // Images that did succeed stay in the local registry; nothing here takes them back.
  if (!errors.empty()) return fail(fmt::format("failed to process some images:\n{}", fmt::join(errors, "\n")));
  logger_->Info("Successfully completed all image downloads");
  return {};
}

}  // namespace kv::core

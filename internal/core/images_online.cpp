#include "internal/core/images_online.hpp"

#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/core/docker_cli.hpp"

namespace kv::core {

ImageOnlineManager::ImageOnlineManager(const config::Config& config, std::shared_ptr<logger::Logger> logger,
                                       std::map<std::string, std::string> archMapping, utils::ProcessRunner& runner)
    : config_(config), logger_(std::move(logger)), archMapping_(std::move(archMapping)), runner_(runner) {}

std::string ImageOnlineManager::imageArch() const {
  const auto it = archMapping_.find(kImageArch);
  return it != archMapping_.end() ? it->second : kImageArch;
}

Result<std::pair<std::string, std::string>> ImageOnlineManager::parseImageName(const std::string& spec) {
  const auto hash = spec.find('#');
  if (hash == std::string::npos || spec.find('#', hash + 1) != std::string::npos) {
    return failf("invalid image name format: %s, expected format: name#tag", spec);
  }
  return std::pair{spec.substr(0, hash), spec.substr(hash + 1)};
}

std::string ImageOnlineManager::buildRegistryImageName(const std::string& name, const std::string& tag) const {
  return fmt::format("{}-{}:{}", name, imageArch(), tag);
}

std::string ImageOnlineManager::buildImagePath(const std::string& name, const std::string& tag) const {
  return fmt::format("{}/{}/{}", config_.Download.RegistryHost, config_.Download.RegistryNamespace,
                     buildRegistryImageName(name, tag));
}

Status ImageOnlineManager::loginRegistry() {
  logger_->Info("Logging in to Docker registry...");
  const auto login = runDocker(
      runner_,
      {"login", "--username=" + config_.Download.RegistryUsername, "--password-stdin", config_.Download.RegistryHost},
      config_.Download.RegistryPassword);
  if (!login.ok()) {
    return failf("failed to login to registry: %s, output: %s", login.failureText(), login.output);
  }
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

  logger_->Info(fmt::format("Pulling image from: {}", remote));
  if (const auto pull = runDocker(runner_, {"pull", remote}); !pull.ok()) {
    return failf("failed to pull image %s: %s, output: %s", remote, pull.failureText(), pull.output);
  }
  logger_->Info(fmt::format("Successfully pulled image: {}", remote));

  logger_->Info(fmt::format("Tagging image as: {}", local));
  if (const auto tagged = runDocker(runner_, {"tag", remote, local}); !tagged.ok()) {
    return failf("failed to tag image: %s, output: %s", tagged.failureText(), tagged.output);
  }
  logger_->Info("Successfully tagged image");

  logger_->Info(fmt::format("Pushing image to local registry: {}", local));
  if (const auto push = runDocker(runner_, {"push", local}); !push.ok()) {
    return failf("failed to push image to local registry: %s, output: %s", push.failureText(), push.output);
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
    std::vector<std::jthread> tasks;
    tasks.reserve(images.size());
    for (const std::string& spec : images) {
      tasks.emplace_back([&, spec] {
        slots.acquire();
        auto s = processImage(spec);
        if (!s) {
          std::lock_guard lock(errorsMutex);
          errors.push_back(fmt::format("failed to process image {}: {}", spec, s.error().message()));
        }
        slots.release();
      });
    }
  }  // joins every task

  if (!errors.empty()) return fail(fmt::format("failed to process some images:\n{}", fmt::join(errors, "\n")));
  logger_->Info("Successfully completed all image downloads");
  return {};
}

}  // namespace kv::core

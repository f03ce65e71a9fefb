#include "internal/core/images_offline.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/core/docker_cli.hpp"
#include "internal/pkg/utils/strings.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;

// The names of the entries that are not folders (a link counts as the link
// itself), in byte order.
Result<std::vector<std::string>> archiveNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory() || it->is_symlink()) names.push_back(it->path().filename().string());
  }
  if (ec) return fail(ec.message());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The references a `docker load` reports, in its order.
std::vector<std::string> loadedReferences(const std::string& output) {
  static const std::string kByName = "Loaded image: ";
  static const std::string kById = "Loaded image ID: ";
  std::vector<std::string> refs;
  for (const std::string& raw : lines(output)) {
    const std::string line = utils::TrimSpace(raw);
    std::string ref;
    if (line.starts_with(kById)) {
      ref = utils::TrimSpace(line.substr(kById.size()));
    } else if (line.starts_with(kByName)) {
      ref = utils::TrimSpace(line.substr(kByName.size()));
    }
    if (!ref.empty()) refs.push_back(ref);
  }
  return refs;
}

// Of the images the load named, the one with the wanted reference, else the
// first one of the wanted repository, else the first named.
std::optional<std::string> pickLoaded(const std::vector<std::string>& loaded, const std::string& wanted,
                                      const std::string& repository) {
  if (loaded.empty()) return std::nullopt;
  for (const auto& ref : loaded) {
    if (ref == wanted) return ref;
  }
  for (const auto& ref : loaded) {
    if (ref.starts_with(repository + ":")) return ref;
  }
  return loaded.front();
}

// The listed image whose repository and tag are exactly the wanted ones.
std::optional<std::string> findListed(const std::string& listing, const std::string& wanted) {
  for (const std::string& line : lines(utils::TrimSpace(listing))) {
    if (utils::TrimSpace(line) == wanted) return wanted;
  }
  return std::nullopt;
}

}  // namespace

ImageOfflineManager::ImageOfflineManager(const config::Config& config, std::shared_ptr<logger::Logger> logger,
                                         std::map<std::string, std::string> imageMapping, utils::ProcessRunner& runner)
    : config_(config), logger_(std::move(logger)), imageMapping_(std::move(imageMapping)), runner_(runner) {}

Status ImageOfflineManager::LoadOfflineImages(const std::string& imageDir) {
  logger_->Info("Loading offline images...");
  struct stat st;
  if (::stat(imageDir.c_str(), &st) != 0) {
    return failf("image directory not found: %s", errnoError("stat " + imageDir).message());
  }
  auto names = archiveNames(imageDir);
  if (!names) return failf("failed to read image directory: %s", names.error().message());

  for (const std::string& name : *names) {
    const std::string path = (fs::path(imageDir) / name).lexically_normal().string();
    logger_->Info(fmt::format("Loading image from {}...", path));
    // `docker load` would wait forever on a FIFO and read a device to its end.
    if (auto regular = utils::RequireRegularFile(path); !regular) {
      return failf("failed to load image %s: %s", name, regular.error().message());
    }
    auto loaded = loadOfflineImage(path);
    if (!loaded) return failf("failed to load image %s: %s", name, loaded.error().message());
    if (auto s = tagAndPushOfflineImage(name, *loaded); !s) {
      return failf("failed to tag and push image %s: %s", name, s.error().message());
    }
    logger_->Info(fmt::format("Successfully loaded and pushed image from {}", path));
  }
  return {};
}

Result<std::vector<std::string>> ImageOfflineManager::loadOfflineImage(const std::string& archivePath) {
  const auto load = runDocker(runner_, {"load", "-i", archivePath});
  if (!load.ok()) return failf("docker load failed: %s, output: %s", load.failureText(), load.output);
  logger_->Info(fmt::format("Docker load output: {}", load.output));
  return loadedReferences(load.output);
}

Status ImageOfflineManager::tagAndPushOfflineImage(const std::string& fileName,
                                                   const std::vector<std::string>& loaded) {
  // The listing comes first: a badly named archive is rejected only after
  // the engine has been asked, as it was already loaded.
  const auto images = runDocker(runner_, {"images", "--format", "{{.Repository}}:{{.Tag}}"});
  if (!images.ok()) return failf("failed to list images: %s, output: %s", images.failureText(), images.output);

  const auto hash = fileName.find('#');
  if (hash == std::string::npos || fileName.find('#', hash + 1) != std::string::npos) {
    return failf("invalid image name format: %s", fileName);
  }
  const std::string name = fileName.substr(0, hash);
  const std::string tag = fileName.substr(hash + 1);
  const auto mapped = imageMapping_.find(name);
  const std::string repository = mapped != imageMapping_.end() ? mapped->second : name;
  const std::string wanted = repository + ":" + tag;

  // What the archive itself brought decides; another tag of the same
  // repository that the engine happened to hold must never stand in for it.
  auto found = pickLoaded(loaded, wanted, repository);
  if (!found) found = findListed(images.output, wanted);
  if (!found) return failf("could not find loaded image for %s (repository: %s)", name, repository);
  const std::string& chosen = *found;
  logger_->Info(fmt::format("Found loaded image: {}", chosen));

  const std::string local = fmt::format("{}/{}:{}", config_.RegistryAddress(), name, tag);
  if (const auto tagged = runDocker(runner_, {"tag", chosen, local}); !tagged.ok()) {
    return failf("failed to tag image: %s, output: %s", tagged.failureText(), tagged.output);
  }
  if (const auto push = runDocker(runner_, {"push", local}); !push.ok()) {
    return failf("failed to push image: %s, output: %s", push.failureText(), push.output);
  }
  logger_->Info(fmt::format("Successfully tagged and pushed image {}:{}", name, tag));
  return {};
}

}  // namespace kv::core

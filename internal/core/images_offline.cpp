/*
 * Loads a folder of image archives into the registry in three phases. LoadOfflineImages first
 * plans: it opens the archives in name order, picks the image each file name asks for and checks
 * it against the bundle's manifest, if one was given. pushBlobs then sends the configs and layers
 * of all plans as parallel tasks and stores the resulting descriptors in the plans. Last,
 * putManifest publishes the images one by one, which needs those descriptors. The first failing
 * image in name order decides the error returned.
 */
#include "internal/core/images_offline.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "internal/core/images_online.hpp"
#include "internal/pkg/registry/archive_image.hpp"
#include "internal/pkg/registry/push.hpp"
#include "internal/pkg/registry/tasks.hpp"
#include "internal/pkg/utils/files.hpp"

namespace kv::core {

namespace fs = std::filesystem;

// One archive on its way to the registry. planArchive fills all but `config` and `layers`, which
// the tasks of pushBlobs write and putManifest reads afterwards. The archive stays with the plan
// because its blobs are pushed from it only after planning.
struct ImageOfflineManager::Planned {
  std::string fileName, path, name, tag;
  registry::ImageArchive archive;
  registry::ArchiveImage image;
  registry::Descriptor config;
  std::vector<registry::Descriptor> layers;
};

namespace {

// The names of the entries that are not folders (a link counts as the link
// itself) and of the folders that hold an image, in byte order.
Result<std::vector<std::string>> archiveNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A folder with no sign of an image is passed over in silence. Everything else is kept, so a
    // stray file without a '#' in its name stops the load instead of being ignored.
    if (!it->is_directory() || it->is_symlink() || IsImageFolder(it->path().string())) {
      names.push_back(it->path().filename().string());
    }
  }
  if (ec) return fail(ec.message());
  std::sort(names.begin(), names.end());
  return names;
}

// The reference the chosen image was found by, for the log.
std::string shownAs(const registry::ArchiveImage& img, const std::string& wanted, const std::string& tag) {
  const auto it = std::ranges::find(img.repoTags, wanted);
  if (it != img.repoTags.end()) return *it;
  if (!img.repoTags.empty()) return img.repoTags.front();
  if (std::ranges::find(img.refNames, tag) != img.refNames.end()) return tag;
  return img.configDigest;
}

}  // namespace

bool IsImageFolder(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow a link, so a link to a folder is no image folder, and
  // planArchive hands it to RequireRegularFile instead.
  if (!fs::is_directory(fs::symlink_status(path, ec))) return false;
  // Named as an archive, it was meant as one: a layout copied without its
  // index is refused, never passed over.
  if (fs::path(path).filename().string().find('#') != std::string::npos) return true;
  for (const char* marker : {"oci-layout", "index.json", "manifest.json"}) {
    if (fs::exists(fs::symlink_status(fs::path(path) / marker, ec))) return true;
  }
  return false;
}

// Null means either that no list was given or that the list lacks this file. matchesVerified
// refuses the second case during planning, so for a finished plan null means there is nothing to
// compare with.
const ExpectedImage* ImageOfflineManager::expectedFor(const std::string& fileName) const {
  if (!expected_) return nullptr;
  const auto it = expected_->find(fileName);
  return it == expected_->end() ? nullptr : &it->second;
}

ImageOfflineManager::ImageOfflineManager(const config::Config& config, std::shared_ptr<logger::Logger> logger,
                                         std::map<std::string, std::string> imageMapping)
    : config_(config), logger_(std::move(logger)), imageMapping_(std::move(imageMapping)) {}

// The config names the diff_id of every layer, and each layer is checked
// against it as it is pushed: a config the manifest names pins the image.
Status ImageOfflineManager::matchesVerified(const std::string& fileName, const registry::ArchiveImage& image) const {
  if (!expected_) return {};
  const auto it = expected_->find(fileName);
  if (it == expected_->end()) {
    return failf(
        "failed to load image %s: the bundle's manifest does not list it: it was put there after the bundle "
        "was verified",
        fileName);
  }
  // An entry without a config digest passes here; its layers and manifest digest, where listed,
  // are still compared later.
  if (!it->second.configDigest.empty() && it->second.configDigest != image.configDigest) {
    return failf(
        "failed to load image %s: its config is %s, but the bundle's manifest names %s: the archive changed "
        "after it was verified",
        fileName, image.configDigest, it->second.configDigest);
  }
  return {};
}

Result<ImageOfflineManager::Planned> ImageOfflineManager::planArchive(const std::string& dir,
                                                                      const std::string& fileName) const {
  const std::string path = (fs::path(dir) / fileName).lexically_normal().string();
  // A FIFO would block the read and a device would be read to its end.
  if (auto regular = IsImageFolder(path) ? Status{} : utils::RequireRegularFile(path); !regular) {
    return failf("failed to load image %s: %s", fileName, regular.error().message());
  }
  const auto hash = fileName.find('#');
  // Exactly one '#' is allowed, as it parts name from tag: mysql#8.0.37 has it at index 5, giving
  // "mysql" and "8.0.37". With two, the split would be ambiguous.
  if (hash == std::string::npos || fileName.find('#', hash + 1) != std::string::npos) {
    return failf("failed to tag and push image %s: invalid image name format: %s", fileName, fileName);
  }
  auto archive = registry::ImageArchive::Open(path);
  if (!archive) return failf("failed to load image %s: %s", fileName, archive.error().message());
  auto images = registry::ReadArchiveImages(*archive, kImageArch);
  if (!images) return failf("failed to load image %s: %s", fileName, images.error().message());

  const std::string name = fileName.substr(0, hash), tag = fileName.substr(hash + 1);
  // The mapping only changes the repository looked for inside the archive; the push still goes to
  // `name`, taken from the file name.
  const auto mapped = imageMapping_.find(name);
  const std::string repository = mapped != imageMapping_.end() ? mapped->second : name;
  auto chosen = registry::PickImage(*images, repository, tag);
  if (!chosen) {
    return failf("failed to tag and push image %s: could not find loaded image for %s (repository: %s): %s", fileName,
                 name, repository, chosen.error().message());
  }
  KV_TRY(matchesVerified(fileName, **chosen));
  logger_->Info(fmt::format("Found loaded image: {}", shownAs(**chosen, repository + ":" + tag, tag)));
  return Planned{fileName, path, name, tag, std::move(*archive), **chosen, {}, {}};
}

// Runs the tasks (each one blob of the plan `owner[t]`) and tells the tally
// when the last blob of a plan is done, timed from its first blob's start.
std::vector<std::optional<Error>> ImageOfflineManager::runTimed(const std::vector<std::function<Status()>>& tasks,
                                                                const std::vector<std::size_t>& owner,
                                                                const std::vector<Planned>& plans) const {
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::vector<std::optional<Clock::time_point>> started(plans.size());
  std::vector<std::size_t> left(plans.size(), 0);
  std::vector<bool> failed(plans.size(), false);
  // An image of three layers owns four tasks, its config and the layers, so its count starts at 4
  // and the task that brings it to 0 reports the image. A plan that owned no task would never be
  // reported.
  for (std::size_t p : owner) ++left[p];
  ImageTally tally(progress_, "Loading", plans.size());
  std::vector<std::function<Status()>> timed;
  for (std::size_t t = 0; t < tasks.size(); ++t) {
    timed.push_back([&, t]() -> Status {
      const std::size_t p = owner[t];
      {
        std::lock_guard lock(mu);
        if (!started[p]) started[p] = Clock::now();
      }
      Status s = tasks[t]();
      // Held until the report is out, and needed even between tasks of different plans:
      // vector<bool> packs its flags into shared words, so writing two neighbours at once would be
      // a data race.
      std::lock_guard lock(mu);
      failed[p] = failed[p] || !s;
      if (--left[p] == 0) tally.Finished(plans[p].fileName, Clock::now() - *started[p], !failed[p]);
      return s;
    });
  }
  return registry::RunLimited(timed, kParallelBlobs);
}

std::vector<std::optional<Error>> ImageOfflineManager::pushBlobs(std::vector<Planned>& plans) const {
  const registry::Client client(config_.RegistryBaseURL(), {}, kLoadChunk);
  std::vector<std::function<Status()>> tasks;
  std::vector<std::size_t> owner;  // task -> plan
  for (std::size_t p = 0; p < plans.size(); ++p) {
    Planned& plan = plans[p];
    // Sized before any task runs, so each task writes an element of its own and the layers keep
    // the image's order whichever finishes first. The tasks hold references to the plans, so
    // `plans` must not grow or shrink until they are done.
    plan.layers.resize(plan.image.layers.size());
    tasks.push_back([&client, &plan]() -> Status {
      KV_ASSIGN_OR_RETURN(plan.config, registry::PushConfig(client, plan.name, plan.archive, plan.image));
      return {};
    });
    owner.push_back(p);
    const ExpectedImage* expected = expectedFor(plan.fileName);
    // An entry that lists no layers counts as no list, which turns the layer checks off rather
    // than refusing every layer.
    const std::vector<std::string>* listed = expected && !expected->layers.empty() ? &expected->layers : nullptr;
    for (std::size_t l = 0; l < plan.image.layers.size(); ++l) {
      const std::string& named = plan.image.layers[l].digest;
      const bool vouched = listed && !named.empty() && std::ranges::find(*listed, named) != listed->end();
      tasks.push_back([&client, &plan, l, listed, vouched]() -> Status {
        KV_ASSIGN_OR_RETURN(plan.layers[l],
                            registry::PushLayer(client, plan.name, plan.archive, plan.image.layers[l], vouched));
        // Compares the digest PushLayer returned, not the one the archive names, so a layer with
        // no name is checked too. The push has already happened by now, but the error keeps the
        // image's manifest from being put.
        if (listed && std::ranges::find(*listed, plan.layers[l].digest) == listed->end()) {
          return failf("layer %s is not one the bundle's manifest lists: the archive changed after it was verified",
                       plan.layers[l].digest);
        }
        return {};
      });
      owner.push_back(p);
    }
  }
  const auto taskErrors = runTimed(tasks, owner, plans);
  std::vector<std::optional<Error>> errors(plans.size());
  // Tasks are walked in the order they were made, so an image with several failures reports its
  // config's first, then its lowest layer's, however the threads interleaved.
  for (std::size_t t = 0; t < tasks.size(); ++t) {
    if (taskErrors[t] && !errors[owner[t]]) errors[owner[t]] = taskErrors[t];
  }
  return errors;
}

Status ImageOfflineManager::putManifest(const Planned& plan) const {
  const registry::Client client(config_.RegistryBaseURL());
  const registry::Manifest m = registry::ManifestFor(plan.image, plan.config, plan.layers);
  // Checked before the put, so on a mismatch the tag in the registry is not touched.
  if (const ExpectedImage* expected = expectedFor(plan.fileName);
      expected && !expected->manifestDigest.empty() && expected->manifestDigest != m.digest) {
    return failf("its manifest is %s, but the bundle's manifest names %s: the archive changed after it was verified",
                 m.digest, expected->manifestDigest);
  }
  return client.PutManifest(plan.name, plan.tag, m);
}

Status ImageOfflineManager::LoadOfflineImages(const std::string& imageDir) {
  logger_->Info("Loading offline images...");
  struct stat st;
  if (::stat(imageDir.c_str(), &st) != 0) {
    return failf("image directory not found: %s", errnoError("stat " + imageDir).message());
  }
  auto names = archiveNames(imageDir);
  if (!names) return failf("failed to read image directory: %s", names.error().message());

  // Archives are read in name order until the first that cannot be pushed;
  // the ones before it are still loaded, as when they went one by one.
  std::vector<Planned> plans;
  std::optional<Error> stopped;
  for (const std::string& name : *names) {
    logger_->Info(fmt::format("Loading image from {}...", (fs::path(imageDir) / name).lexically_normal().string()));
    auto plan = planArchive(imageDir, name);
    if (!plan) {
      stopped = plan.error();
      break;
    }
    plans.push_back(std::move(*plan));
  }
  // Blobs of all plans go up before the first manifest. If the second of three images fails, the
  // first is already published, the second's error is returned, and the third gets no manifest
  // though its blobs were pushed.
  const auto errors = pushBlobs(plans);
  for (std::size_t p = 0; p < plans.size(); ++p) {
    const Planned& plan = plans[p];
    if (errors[p]) return failf("failed to load image %s: %s", plan.fileName, errors[p]->message());
    if (auto s = putManifest(plan); !s) {
      return failf("failed to tag and push image %s: failed to push image: %s", plan.fileName, s.error().message());
    }
    logger_->Info(fmt::format("Successfully tagged and pushed image {}:{}", plan.name, plan.tag));
    logger_->Info(fmt::format("Successfully loaded and pushed image from {}", plan.path));
  }
  // Comes last so that the archives planned before the bad one are published first; an error among
  // those is returned in its place.
  if (stopped) return std::unexpected(*stopped);
  return {};
}

}  // namespace kv::core

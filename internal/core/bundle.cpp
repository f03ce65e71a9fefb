/*
 * Fills one architecture folder with programs and image archives, then describes, sums and, when
 * asked, signs it. CreateBundle checks its arguments, locks the output folder and runs one task
 * for each file; the tasks run side by side and share say and digests_, each behind a mutex.
 * digests_ carries what fetchImage learned from the registry to DescribeBundle. The manifest is
 * written only after every task succeeded, and signing comes last because it covers the finished
 * manifest.
 */
#include "internal/core/bundle.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/core/bundle_manifest.hpp"
#include "internal/core/bundle_verify.hpp"
#include "internal/core/docker.hpp"
#include "internal/core/images_online.hpp"
#include "internal/core/program.hpp"
#include "internal/pkg/downloader/downloader.hpp"
#include "internal/pkg/registry/save.hpp"
#include "internal/pkg/signing/ed25519.hpp"
#include "internal/pkg/registry/tasks.hpp"
#include "internal/pkg/utils/digest.hpp"
#include "internal/pkg/utils/files.hpp"
#include "internal/pkg/utils/host_lock.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSums = utils::kSha256SumsFile;

// What a run keeps while it works lives beside the architecture folder, not
// in it: the pieces of the downloads and the image archives being written,
// so that a run cut short leaves nothing there that an install would read.
// Each output folder has its own, and one run at a time writes it.
constexpr const char* kWorkFolder = ".korvanta-work";
constexpr const char* kLockFile = ".korvanta-bundle.lock";

// Archives of an earlier version of this tool, which wrote them beside their
// final name; never complete, and read as images by an install.
void removeLeftovers(const std::string& imagesDir) {
  std::error_code ec;
  for (fs::directory_iterator it(imagesDir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().ends_with(".partial")) fs::remove(it->path(), ec);
  }
}

}  // namespace

BundleCreator::BundleCreator(const config::Config& config, std::shared_ptr<logger::Logger> logger,
                             std::map<std::string, std::string> archMapping, output::Output& out)
    : config_(config), logger_(std::move(logger)), archMapping_(std::move(archMapping)), out_(out) {}

void BundleCreator::say(const std::string& line) {
  // Static, so that all BundleCreator objects share it: tasks on several threads report here, and
  // the lock keeps each line whole and in the same order in the output and the log.
  static std::mutex mu;
  std::lock_guard lock(mu);
  out_.Write(output::Stream::Out, line + "\n");
  logger_->Info(line);
}

Status BundleCreator::fetchProgram(const ProgramFile& program, const std::string& archDir, const std::string& dir,
                                   const std::map<std::string, std::string>& sums) {
  const std::string target = dir + "/" + program.file;
  const auto listed = sums.find(program.file);
  // Kept only when an earlier SHA256SUMS lists the program and the file on disk still has that
  // digest. A file that is missing or cannot be read yields no digest, so it counts as a mismatch
  // and is downloaded.
  if (listed != sums.end() && utils::Sha256File(target).value_or("") == listed->second) {
    say(fmt::format("{}: up to date", program.file));
    return {};
  }
  KV_TRY(ProgramInstaller(config_, logger_).Download(program, archDir, target, false, work_ + "/downloads"));
  say(fmt::format("{}: downloaded", program.file));
  return {};
}

Status BundleCreator::fetchImage(const std::string& spec, const std::string& archDir, const std::string& dir) {
  KV_ASSIGN_OR_RETURN(auto parsed, ImageOnlineManager::parseImageName(spec));
  const auto& [name, tag] = parsed;
  const auto mapped = archMapping_.find(archDir);
  // A folder name without a mapping serves as the image architecture as it stands.
  const std::string arch = mapped != archMapping_.end() ? mapped->second : archDir;
  const std::string repository = config_.Download.RegistryNamespace + "/" + name + "-" + arch;
  // Name redis, tag 7 and architecture amd64 give images/redis-amd64#7 here, and redis-amd64:7 as
  // the name passed to SaveImage below.
  const std::string file = fmt::format("images/{}-{}#{}", name, arch, tag);

  const registry::Client client(registry::Client::BaseFor(config_.Download.RegistryHost),
                                {config_.Download.RegistryUsername, config_.Download.RegistryPassword});
  KV_ASSIGN_OR_RETURN(registry::ResolvedImage image, registry::ResolveImage(client, repository, tag, arch));
  {
    // Recorded before the check for an up-to-date archive, so that the manifest gets the
    // registry's digest for kept archives too. The lock is needed because other image tasks insert
    // into the same map.
    std::lock_guard lock(digestsMu_);
    digests_[file] = image.manifest.digest;
  }
  if (registry::ArchiveHoldsImage(dir + "/" + file, image.manifest)) {
    say(fmt::format("{}: up to date", file));
    return {};
  }
  KV_TRY(registry::SaveImage(client, repository, image, fmt::format("{}-{}:{}", name, arch, tag), dir + "/" + file,
                             work_ + "/" + file + ".partial", [&](const registry::Descriptor& blob) {
                               // 19 characters are "sha256:" (7) and the first 12 digits of the
                               // digest.
                               say(fmt::format("{}: {} {}", file, blob.digest.substr(0, 19),
                                               downloader::formatBytes(blob.size)));
                             }));
  say(fmt::format("{}: saved", file));
  return {};
}

Status BundleCreator::CreateBundle(const std::string& archDir, const std::string& outputDir,
                                   const std::string& signKey) {
  // Comes before anything is created, since archDir becomes a folder name below.
  if (archDir != "x86_64" && archDir != "aarch64") {
    return failf("unsupported architecture %s: use x86_64 or aarch64", archDir);
  }
  if (!signKey.empty()) {
    // A key that cannot sign is found before the downloads, not after them.
    auto key = utils::ReadFile(signKey);
    if (!key) return failf("signing key %s: %s", signKey, key.error().message());
    if (auto pub = signing::PublicKeyOf(*key); !pub) return failf("signing key %s: %s", signKey, pub.error().message());
  }
  const std::string dir = (fs::path(outputDir) / archDir).lexically_normal().string();
  KV_TRY(MakeDirs(dir + "/images", 0755));
  // Taken after MakeDirs, because the lock file lies in the output folder, and before the work
  // folder and leftovers are touched, which another run might be using. It is held until this
  // method returns.
  KV_ASSIGN_OR_RETURN(utils::HostLock lock,
                      utils::HostLock::Acquire((fs::path(outputDir) / kLockFile).lexically_normal().string(),
                                               "bundle create", "writing a bundle into " + outputDir));
  work_ = (fs::path(outputDir) / kWorkFolder / archDir).lexically_normal().string();
  KV_TRY(MakeDirs(work_ + "/images", 0700));
  removeLeftovers(dir + "/images");
  // The sums of an earlier run, read before WriteManifest replaces them.
  const auto sums = utils::ReadSha256Sums(dir + "/" + kSums);

  std::vector<std::string> names;
  std::vector<std::function<Status()>> tasks;
  for (const ProgramFile& p : {DockerArchive(config_), kComposeBinary, kRegistryProgram, kJQProgram}) {
    // names and tasks grow together: names[i] labels the error of tasks[i] below.
    names.push_back(p.file);
    // p is copied because the loop variable is gone when the task runs; archDir, dir and sums can
    // be references because they outlive RunLimited.
    tasks.push_back([this, p, &archDir, &dir, &sums] { return fetchProgram(p, archDir, dir, sums); });
  }
  for (const std::string& spec : config_.GetImages()) {
    names.push_back(spec);
    tasks.push_back([this, spec, &archDir, &dir] { return fetchImage(spec, archDir, dir); });
  }
  const auto errors = registry::RunLimited(tasks, kParallelBundleFiles);
  std::vector<std::string> failed;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (errors[i]) failed.push_back(fmt::format("{}: {}", names[i], errors[i]->message()));
  }
  // Returning here leaves the work folder in place, so the next run can resume from it.
  if (!failed.empty()) return fail(fmt::format("failed to fetch:\n{}", fmt::join(failed, "\n")));
  removeLeftovers(dir + "/images");
  // Describes what lies in the folder, not what this run fetched: a file put there by hand is
  // listed too.
  KV_ASSIGN_OR_RETURN(const BundleManifest manifest, DescribeBundle(dir, archDir, config_, digests_));
  KV_TRY(WriteManifest(dir, manifest));
  say(fmt::format("{}/{}: written", dir, kManifestFile));
  say(fmt::format("{}/{}: written", dir, kSums));
  if (!signKey.empty()) {
    KV_ASSIGN_OR_RETURN(const std::string fingerprint, SignBundle(dir, signKey));
    say(fmt::format("{}/{}: written (key {})", dir, kSignatureFile, fingerprint));
  }
  // Nothing left to resume.
  std::error_code ec;
  // ec is not looked at: the bundle is complete, and a work folder that stays behind does not make
  // it fail.
  fs::remove_all(work_, ec);
  return {};
}

}  // namespace kv::core

/*
 * Carries out the steps a release is made of: getting its images into the local registry, fixing
 * them by digest, starting its compose file and putting it through the health gate. Commands for
 * docker and docker-compose go through run, which turns a failed exit into an error with the end
 * of the output. Images are recorded by digest rather than tag, so a later push under the same tag
 * does not change what a release runs. The release records live in settings_.folder and are read
 * from there again by each method that needs the list.
 */
#include "internal/core/release.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "internal/pkg/registry/client.hpp"
#include "internal/pkg/utils/digest.hpp"
#include "internal/pkg/utils/files.hpp"
#include "internal/pkg/utils/strings.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;

// The last lines of a program's output, for an error line that says why.
std::string lastLines(const std::string& text, std::size_t lines = 3) {
  std::string t = utils::TrimSpace(text);
  std::size_t pos = t.size();
  // Each turn moves pos back to the previous newline. For "a\nb\nc\nd" and three lines, pos goes
  // 7, 5, 3, 1 and the text after index 1, "b\nc\nd", is returned. Text with too few newlines ends
  // at npos and comes back whole.
  for (std::size_t n = 0; n < lines && pos != std::string::npos && pos > 0; ++n) pos = t.rfind('\n', pos - 1);
  return pos == std::string::npos ? t : t.substr(pos + 1);
}

}  // namespace

ReleaseManager::ReleaseManager(ReleaseSettings settings, std::shared_ptr<logger::Logger> logger,
                               utils::ProcessRunner& runner, BackupStep backup)
    : settings_(std::move(settings)), logger_(std::move(logger)), runner_(runner), backup_(std::move(backup)) {}

// `what` opens the error message, so callers word it as the step that failed. Standard error is
// merged into the captured output, so the lines quoted on failure include it. Commands run in the
// project folder, where docker-compose finds the project's own file.
Result<std::string> ReleaseManager::run(const std::string& what, const std::string& program,
                                        std::vector<std::string> args) {
  auto r = runner_.Run({.program = program,
                        .args = std::move(args),
                        .stdoutMode = utils::Output::Capture,
                        .stderrMode = utils::Output::Merge,
                        .workDir = settings_.workDir});
  if (!r) return failWrap(what, r.error());
  if (!r->Ok()) return failf("%s: %s: %s", what, r->StatusText(), lastLines(r->out));
  return r->out;
}

// The first element is the program itself, which up() splits off. The fixed project name makes
// every release act on the same set of containers, and --project-directory keeps relative paths in
// the file tied to the project folder instead of the releases folder. The file's path is made
// absolute because run changes the working directory.
std::vector<std::string> ReleaseManager::composeArgs(int number) const {
  return {"docker-compose",
          "-p",
          settings_.project,
          "--project-directory",
          settings_.workDir,
          "-f",
          fs::absolute(ReleaseComposeFile(number, settings_.folder)).string()};
}

// A release that a deploy left half-way (the tool was interrupted or killed)
// never passed its gate: it is failed, and the current release stays the one
// to go back to.
Result<std::vector<Release>> ReleaseManager::settled() {
  // Must run before a new release is recorded as "deploying", or that one would be failed too.
  // Each change is saved at once, and the returned list already carries it.
  KV_ASSIGN_OR_RETURN(auto all, ListReleases(settings_.folder));
  for (auto& r : all) {
    if (r.state != "deploying") continue;
    r.state = "failed";
    r.reason = kInterrupted;
    KV_TRY(WriteRelease(r, settings_.folder));
  }
  return all;
}

// With -q the command only validates, so success has no output worth keeping.
Status ReleaseManager::checkCompose() {
  KV_TRY(run("docker-compose.yml is not valid", "docker-compose", {"config", "-q"}));
  return {};
}

Result<ReleaseImage> ReleaseManager::registryImage(const ComposeService& s) {
  const std::string prefix = settings_.registry + "/";
  if (!s.image.starts_with(prefix)) {
    return failf("service %s uses image %s, which is not in the local registry %s: load it there first", s.name,
                 s.image.empty() ? "(none)" : s.image, settings_.registry);
  }
  const std::string repository = ImageRepository(s.image);
  registry::Client client(registry::Client::BaseFor(settings_.registry));
  auto manifest = client.GetManifest(repository.substr(prefix.size()), ImageTag(s.image));
  if (!manifest)
    return failWrap(fmt::format("image {} of service {} is not in the local registry", s.image, s.name),
                    manifest.error());
  return ReleaseImage{.service = s.name, .repository = repository, .digest = manifest->digest};
}

// The service's image, built, goes into the local registry under a tag of
// its own release, so that a later build of `latest` leaves it there.
Result<ReleaseImage> ReleaseManager::buildAndPush(const ComposeService& s, int number) {
  KV_TRY(run("build service " + s.name, "docker-compose", {"build", s.name}));
  // Without an image name, docker-compose calls the build project_service, such as "shop_web".
  std::string built = s.image.empty() ? settings_.project + "_" + s.name : s.image;
  std::string path = ImageRepository(built);
  // A first part with a dot or colon, or "localhost", is a registry host and is dropped:
  // "example.com/team/app" becomes "team/app", while "team/app" stays whole.
  if (const auto slash = path.find('/'); slash != std::string::npos) {
    const std::string first = path.substr(0, slash);
    if (first.find_first_of(".:") != std::string::npos || first == "localhost") path = path.substr(slash + 1);
  }
  std::replace(path.begin(), path.end(), '_', '-');
  const std::string tag = fmt::format("release-{}", number);
  const std::string target = fmt::format("{}/{}:{}", settings_.registry, path, tag);
  KV_TRY(run("tag the image of service " + s.name, "docker", {"tag", built, target}));
  KV_TRY(run("push " + target + " to the local registry", "docker", {"push", target}));
  registry::Client client(registry::Client::BaseFor(settings_.registry));
  // The digest is read from the registry after the push, so the release records what the registry
  // really holds. The built name is kept as `local` for nameLocally.
  KV_ASSIGN_OR_RETURN(const auto manifest, client.GetManifest(path, tag));
  return ReleaseImage{
      .service = s.name, .repository = settings_.registry + "/" + path, .digest = manifest.digest, .local = built};
}

// Every image of the release still in the local registry, by its digest.
Status ReleaseManager::checkImages(const Release& r) {
  registry::Client client(registry::Client::BaseFor(settings_.registry));
  const std::string prefix = settings_.registry + "/";
  for (const auto& image : r.images) {
    // The client wants the path without the registry's address. Looking it up by digest means a
    // tag that has since moved cannot stand in for the image.
    const std::string path =
        image.repository.starts_with(prefix) ? image.repository.substr(prefix.size()) : image.repository;
    if (auto found = client.GetManifest(path, image.digest); !found) {
      return failf("release %d needs image %s, which is no longer in the local registry: %s", r.number,
                   image.Reference(), found.error().message());
    }
  }
  return {};
}

Status ReleaseManager::checkPinned(const Release& r) {
  // A release that recorded no hash has nothing to compare with and passes.
  if (r.composeSha256.empty()) return {};
  const std::string path = ReleaseComposeFile(r.number, settings_.folder);
  KV_ASSIGN_OR_RETURN(const std::string digest, utils::Sha256File(path));
  if (digest != r.composeSha256) {
    return failf(
        "%s was changed after release %d was deployed (its SHA-256 is %s, the release recorded %s): it is "
        "not run",
        path, r.number, digest, r.composeSha256);
  }
  return {};
}

// --remove-orphans clears away containers of services that this release's file no longer has. With
// -d the command does not wait for health; bringUp judges that afterwards.
Status ReleaseManager::up(int number) {
  auto args = composeArgs(number);
  args.insert(args.end(), {"up", "-d", "--remove-orphans"});
  KV_TRY(run(fmt::format("start release {}", number), args.front(), {args.begin() + 1, args.end()}));
  return {};
}

GateResult ReleaseManager::bringUp(const Release& r, bool goingBack) {
  // A failed start skips the gate, and its message becomes the reason.
  if (auto started = up(r.number); !started) return {.reason = started.error().message()};
  std::vector<std::string> services;
  for (const auto& image : r.images) services.push_back(image.service);
  return RunHealthGate(runner_, {.project = settings_.project,
                                 .services = services,
                                 .timeout = settings_.healthTimeout,
                                 .settle = goingBack ? std::chrono::milliseconds(0) : settings_.healthSettle,
                                 .healthURL = settings_.healthURL,
                                 .poll = settings_.poll});
}

// `app start` and `app restart` run the project's own file, whose built
// images go by the name compose gave the last build: that name is moved to
// the release that runs, so that they do not start a failed one.
void ReleaseManager::nameLocally(const Release& r) {
  for (const auto& image : r.images) {
    // Images from registryImage have no local name, as they were not built here, so there is
    // nothing to move.
    if (image.local.empty()) continue;
    if (auto tagged =
            run("tag the image of service " + image.service, "docker", {"tag", image.Reference(), image.local});
        !tagged) {
      // Only a warning, and the loop goes on, so one failed tag does not keep the other services
      // from getting theirs.
      logger_->Warn(tagged.error().message());
    }
  }
}

// Unlike settled, this leaves a release marked "deploying" as it is.
Result<std::vector<Release>> ReleaseManager::List() { return ListReleases(settings_.folder); }

Result<std::string> ReleaseManager::BackupAfter(int number) {
  KV_ASSIGN_OR_RETURN(const auto all, ListReleases(settings_.folder));
  // The walk goes from the back and the first match wins, so the result depends on the order of
  // ListReleases. With 7, 6, 5 listed newest first, asking for 5 gives the backup of 6, or that of
  // 7 when 6 has none.
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (it->number > number && !it->backup.empty()) return it->backup;
  return failf("no backup was taken after release %d", number);
}

}  // namespace kv::core

// The two ways a release becomes current: a deploy of the project as it
// stands, and a rollback to one kept on the host. Both end on a release that
// passed the health gate, or say that none did.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "internal/core/release.hpp"
#include "internal/core/release_files.hpp"
#include "internal/pkg/utils/children.hpp"
#include "internal/pkg/utils/digest.hpp"
#include "internal/pkg/utils/files.hpp"
#include "internal/pkg/utils/user.hpp"
#include "internal/pkg/utils/utc_time.hpp"

namespace kv::core {

// Works from the cheap to the costly: settle the records, check the project and its files, resolve
// images, back up, build, keep the files, pin the compose text, and only then start the release
// and pass it through the gate. An error before bringUp returns without a new release having been
// started.
Result<Release> ReleaseManager::Deploy() {
  KV_ASSIGN_OR_RETURN(std::vector<Release> all, settled());
  const std::optional<Release> current = CurrentRelease(all);
  KV_ASSIGN_OR_RETURN(const Project project, this->project());
  const std::string text = EmitCompose(project.Merged());
  std::vector<ComposeService> services;
  for (const auto& s : project.Services()) services.push_back({.name = s.name, .image = s.image, .builds = s.builds});
  KV_TRY(checkCompose(project));
  KV_ASSIGN_OR_RETURN(const auto files, ReleaseFiles(text));
  // Checked here so that a missing file ends the deploy before the backup and the builds.
  // KeepReleaseFiles checks again, since the project can change while those run.
  KV_TRY(CheckReleaseFiles(files, settings_.workDir));
  // The number is one above the first record's, which relies on settled() giving the newest first:
  // with 7 in front, this is release 8.
  Release next{.number = all.empty() ? 1 : all.front().number + 1,
               .created = utils::FormatUTC(std::chrono::system_clock::now()),
               .actor = utils::InvokingUser(),
               .state = "deploying",
               .bundle = settings_.bundle};
  for (const auto& s : services) {
    // Images that are not built are resolved before the backup, so one that cannot be had costs
    // neither a backup nor a build.
    if (s.builds) continue;
    KV_ASSIGN_OR_RETURN(auto image, registryImage(s));
    next.images.push_back(std::move(image));
  }
  // Taken before the new release starts, so that failedDeploy can name it as the database's state
  // before the deploy.
  KV_ASSIGN_OR_RETURN(next.backup, backup_());
  for (const auto& s : services) {
    if (!s.builds) continue;
    KV_ASSIGN_OR_RETURN(auto image, buildAndPush(s, next.number));
    next.images.push_back(std::move(image));
  }
  std::map<std::string, std::string> refs;
  for (const auto& image : next.images) refs[image.service] = image.Reference();
  const std::string store = std::filesystem::absolute(ReleaseFileStore(settings_.folder)).string();
  KV_ASSIGN_OR_RETURN(const auto kept, KeepReleaseFiles(files, settings_.workDir, store));
  for (const auto& [rel, digest] : kept) {
    if (std::find(next.files.begin(), next.files.end(), digest) == next.files.end()) next.files.push_back(digest);
  }
  // The same text gave `files` and goes into PinCompose, so at() finds each path asked for. With
  // digest D, "docker/nginx" is mounted from <store>/D/docker/nginx. The path is absolute, so it
  // does not depend on where the compose file lies.
  const MountPlace where = [&](const std::string& rel) { return store + "/" + kept.at(rel) + "/" + rel; };
  KV_ASSIGN_OR_RETURN(const std::string pinned, PinCompose(text, refs, kept.empty() ? MountPlace() : where));
  // Taken over the very text written below, so the file can later be compared with its record.
  next.composeSha256 = utils::DigestHex(utils::DigestKind::Sha256, pinned);
  // The record is on disk as "deploying" before any container starts, so a deploy cut short leaves
  // a trace for the next run to settle.
  KV_TRY(WriteRelease(next, settings_.folder));
  KV_TRY(utils::WriteFileAtomic(ReleaseComposeFile(next.number, settings_.folder), pinned, 0600));
  logger_->Info("Deploying release",
                {{"release", std::to_string(next.number)}, {"from", current ? std::to_string(current->number) : ""}});
  const GateResult gate = bringUp(next);
  if (!gate.passed) return std::unexpected(failedDeploy(std::move(next), current, gate));
  KV_TRY(promote(std::move(all), next));
  logger_->Info("Release deployed", {{"release", std::to_string(next.number)}});
  // The release is already current here, so a failed prune is only logged and does not turn the
  // deploy into an error.
  if (auto pruned = PruneReleases(settings_.keep, settings_.folder); !pruned) {
    logger_->Warn("Pruning releases failed: " + pruned.error().message());
  }
  // promote worked on its own copy, so the state is set again on the one handed back.
  next.state = "current";
  return next;
}

// The new release becomes current, the one it replaced the previous one, and
// an older previous one is kept for rollback.
Status ReleaseManager::promote(std::vector<Release> all, Release next) {
  // With 7 current and 6 previous, promoting 8 writes 7 as previous and 6 as kept. The new current
  // is written last, after the others have stepped down, and an error on the way returns before
  // it.
  for (auto& r : all) {
    // On a rollback the target is in the list too. Without this, a target that was previous would
    // first be written as kept.
    if (r.number == next.number) continue;
    const std::string was = r.state;
    if (r.state == "current")
      r.state = "previous";
    else if (r.state == "previous")
      r.state = "kept";
    if (r.state != was) KV_TRY(WriteRelease(r, settings_.folder));
  }
  next.state = "current";
  next.reason.clear();
  next.problems.clear();
  return WriteRelease(next, settings_.folder);
}

// Records the failure first, then tries to bring the current release back, and returns one error
// text that tells how both went. The record is written before the way back, so it holds the reason
// even if that fails too.
Error ReleaseManager::failedDeploy(Release next, const std::optional<Release>& current, const GateResult& gate) {
  // The tool is ending on an interrupt, which is what stopped the start: the
  // release stays "deploying", and the next deploy or rollback marks it
  // interrupted and brings the current one back.
  if (!utils::MayStartChild()) return Error(kInterrupted);
  next.state = "failed";
  next.reason = gate.reason;
  next.problems = gate.problems;
  if (auto written = WriteRelease(next, settings_.folder); !written) {
    logger_->Error("Recording the failed release failed: " + written.error().message());
  }
  logger_->Error("Release failed its health gate", {{"release", std::to_string(next.number)}, {"reason", gate.reason}});
  std::string text = fmt::format("release {} failed its health gate: {}", next.number, gate.reason);
  if (!current) return Error(text + "; there is no earlier release to go back to");
  const GateResult back = bringUp(*current, /*goingBack=*/true);
  if (!back.passed) {
    return Error(fmt::format("{}; bringing release {} back failed too: {}", text, current->number, back.reason));
  }
  nameLocally(*current);
  text += fmt::format("; release {} is running again", current->number);
  if (!next.backup.empty()) {
    text += fmt::format(
        ". The database was not restored: backup {} holds it as it was before the deploy "
        "(korvanta backup restore {})",
        next.backup, next.backup);
  }
  return Error(text);
}

// Makes the same choice as Rollback but starts nothing, so a caller can learn the number
// beforehand.
Result<int> ReleaseManager::RollbackTarget(std::optional<int> to) {
  KV_ASSIGN_OR_RETURN(const auto all, settled());
  KV_ASSIGN_OR_RETURN(const Release target, ChooseRollbackTarget(all, to));
  return target.number;
}

Result<Release> ReleaseManager::Rollback(std::optional<int> to) {
  KV_ASSIGN_OR_RETURN(std::vector<Release> all, settled());
  const std::optional<Release> current = CurrentRelease(all);
  // Only a rollback without a number counts as recovering; a number given is taken as an ordinary
  // rollback.
  const bool recover = !to && Recovering(all);
  KV_ASSIGN_OR_RETURN(Release target, ChooseRollbackTarget(all, to));
  // Both checks come before bringUp, so a target that lacks its pinned file or images is turned
  // down before a start is tried.
  KV_TRY(checkPinned(target));
  KV_TRY(checkImages(target));
  logger_->Info("Rolling back",
                {{"release", std::to_string(target.number)}, {"from", current ? std::to_string(current->number) : ""}});
  const GateResult gate = bringUp(target);
  if (!gate.passed) {
    std::string text = fmt::format("release {} did not pass the health gate: {}", target.number, gate.reason);
    if (!current) return std::unexpected(Error(text));
    // A target that fails the gate is not promoted: the states stay as they were, and the release
    // that was current is started again.
    const GateResult back = bringUp(*current, /*goingBack=*/true);
    return std::unexpected(Error(
        back.passed ? fmt::format("{}; release {} is running again", text, current->number)
                    : fmt::format("{}; bringing release {} back failed too: {}", text, current->number, back.reason)));
  }
  if (recover) {
    Release interrupted = all.front();
    interrupted.reason += fmt::format("; release {} was brought back", target.number);
    KV_TRY(WriteRelease(interrupted, settings_.folder));
  }
  nameLocally(target);
  // Bringing back the release that is still current must not shift the others: with 7 current and
  // 6 previous, promoting 7 again would turn 6 from previous into kept.
  if (target.state != "current") KV_TRY(promote(std::move(all), target));
  target.state = "current";
  logger_->Info("Rolled back", {{"release", std::to_string(target.number)}});
  return target;
}

}  // namespace kv::core

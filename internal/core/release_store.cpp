/*
 * Keeps each release as a JSON record in a folder named after its number and works out from those
 * records what to roll back to and what to delete. ListReleases turns the folders into a list
 * sorted newest first, and the choosing and pruning code relies on that order without checking it.
 * CurrentRelease, Recovering and ChooseRollbackTarget work on such a list alone and touch no disk.
 * WriteRelease replaces a record, while PruneReleases reads the list itself, deletes folders and
 * then clears the shared file store. No state is held between calls.
 */
#include "internal/core/release_store.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "internal/core/release_files.hpp"
#include "internal/pkg/utils/files.hpp"

namespace kv::core {

// A key missing from a record takes the struct's default, so records written before a field
// existed still load. A key present with the wrong type throws, which ListReleases reports as
// damage.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ReleaseImage, service, repository, digest, local)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ServiceProblem, service, state, health, logs)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Release, number, created, actor, state, images, bundle, backup, reason,
                                                problems, composeSha256, files)

namespace {

namespace fs = std::filesystem;

std::string recordPath(int number, const std::string& folder) { return ReleaseDir(number, folder) + "/release.json"; }

// Folder names that are release numbers; anything else in releases/ is not ours.
std::vector<int> releaseNumbers(const std::string& folder) {
  std::vector<int> numbers;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // Nine digits at most keeps std::stoi within a 32-bit int: 999999999 fits, while ten digits
    // could overflow and throw.
    if (name.empty() || name.size() > 9 || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    // A numbered folder without a record is passed over, such as one WriteRelease created before
    // its record could be written.
    if (fs::exists(entry.path() / "release.json")) numbers.push_back(std::stoi(name));
  }
  return numbers;
}

}  // namespace

// The keys must match the field names in the macros above, because those read the record back.
// ordered_json keeps them in the order set here.
nlohmann::ordered_json ReleaseToJSON(const Release& r) {
  nlohmann::ordered_json doc;
  doc["number"] = r.number;
  doc["created"] = r.created;
  doc["actor"] = r.actor;
  doc["state"] = r.state;
  // Set even when there are no images: an empty array reads back as an empty list, whereas null
  // would be refused on loading.
  doc["images"] = nlohmann::ordered_json::array();
  for (const auto& i : r.images)
    doc["images"].push_back(
        {{"service", i.service}, {"repository", i.repository}, {"digest", i.digest}, {"local", i.local}});
  doc["bundle"] = r.bundle;
  doc["backup"] = r.backup;
  doc["composeSha256"] = r.composeSha256;
  doc["files"] = r.files;
  doc["reason"] = r.reason;
  doc["problems"] = nlohmann::ordered_json::array();
  for (const auto& p : r.problems)
    doc["problems"].push_back({{"service", p.service}, {"state", p.state}, {"health", p.health}, {"logs", p.logs}});
  return doc;
}

std::string ReleaseDir(int number, const std::string& folder) { return fmt::format("{}/{}", folder, number); }

std::string ReleaseComposeFile(int number, const std::string& folder) {
  return ReleaseDir(number, folder) + "/docker-compose.yml";
}

// Sits among the release folders; its name is not a number, so releaseNumbers skips it.
std::string ReleaseFileStore(const std::string& folder) { return folder + "/files"; }

// One unreadable or damaged record fails the whole call, so callers do not choose or delete from a
// partial history. A folder that does not exist gives an empty list.
Result<std::vector<Release>> ListReleases(const std::string& folder) {
  std::vector<Release> all;
  for (const int number : releaseNumbers(folder)) {
    const std::string path = recordPath(number, folder);
    KV_ASSIGN_OR_RETURN(const std::string text, utils::ReadFile(path));
    try {
      Release r = nlohmann::json::parse(text).get<Release>();
      // Paths are later built from the number in the record, so a record copied into another
      // folder would lead to the wrong one.
      if (r.number != number) return failf("release record %s names release %d", path, r.number);
      all.push_back(std::move(r));
    } catch (const nlohmann::json::exception& e) {
      return failf("release record %s is damaged: %s", path, e.what());
    }
  }
  // Directory order is unspecified, and the callers take the first entry as the newest.
  std::sort(all.begin(), all.end(), [](const Release& a, const Release& b) { return a.number > b.number; });
  return all;
}

Status WriteRelease(const Release& r, const std::string& folder) {
  std::error_code ec;
  fs::create_directories(ReleaseDir(r.number, folder), ec);
  if (ec) return failf("create %s: %s", ReleaseDir(r.number, folder), ec.message());
  return utils::WriteFileAtomic(recordPath(r.number, folder), ReleaseToJSON(r).dump(2) + "\n", 0600);
}

std::optional<Release> CurrentRelease(const std::vector<Release>& all) {
  for (const auto& r : all)
    if (r.state == "current") return r;
  return std::nullopt;
}

// After a deploy that was cut short, going back means the current release:
// the host may still run the new one's containers. Once that is done the
// interrupted release says so, and a rollback goes back further again.
bool Recovering(const std::vector<Release>& all) {
  const std::optional<Release> current = CurrentRelease(all);
  // With 8 failed as interrupted and 7 current this is true; once 8 carries another reason it is
  // false. The reason is compared as exact text.
  return current && !all.empty() && all.front().number > current->number && all.front().reason == kInterrupted;
}

Result<Release> ChooseRollbackTarget(const std::vector<Release>& all, std::optional<int> to) {
  const std::optional<Release> current = CurrentRelease(all);
  const bool recover = !to && Recovering(all);
  for (const auto& r : all) {
    // Without a current release, a previous or kept one of whatever number qualifies.
    const bool earlier = (r.state == "previous" || r.state == "kept") && (!current || r.number < current->number);
    // A named number wins over recovery, which wins over the newest earlier release. With 9 kept,
    // 8 current, 7 failed and 6 previous, no number given picks 6. Recovering has already
    // established that current is set.
    if (!(to ? r.number == *to : recover ? r.number == current->number : earlier)) continue;
    if (!recover && r.state == "current") return failf("release %d is already the current release", r.number);
    if (r.state == "failed") {
      return failf("release %d failed its health gate (%s): roll back to one that passed", r.number, r.reason);
    }
    return r;
  }
  return to ? failf("there is no release %d", *to) : fail("there is no earlier release to roll back to");
}

Result<std::vector<int>> PruneReleases(int keep, const std::string& folder) {
  KV_ASSIGN_OR_RETURN(const auto all, ListReleases(folder));
  std::vector<int> removed;
  int passed = 0, failed = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const bool isFailed = all[i].state == "failed";
    // Passed and failed releases are counted apart, and protected ones use up a place too. With
    // keep 2 and 9 failed, 8 current, 7 failed, 6 previous, 5 failed, 4 kept, this removes 5 and
    // 4.
    if (++(isFailed ? failed : passed) <= keep) continue;
    if (all[i].state == "current" || all[i].state == "previous" || all[i].state == "deploying") continue;
    std::error_code ec;
    fs::remove_all(ReleaseDir(all[i].number, folder), ec);
    // Stopping here leaves the file store unpruned, so the files of the releases still present
    // stay.
    if (ec) return failf("remove release %d: %s", all[i].number, ec.message());
    removed.push_back(all[i].number);
  }
  // The kept files no release left here mounts.
  std::set<std::string> used;
  for (const auto& r : all) {
    // The list was read before the deletions, so the removed releases have to be left out by
    // number.
    if (std::find(removed.begin(), removed.end(), r.number) == removed.end())
      used.insert(r.files.begin(), r.files.end());
  }
  KV_TRY(PruneReleaseFiles(ReleaseFileStore(folder), used));
  return removed;
}

}  // namespace kv::core

// The application's releases kept on the host, one folder each under
// releases/ in the working folder: release.json (the record) beside the
// compose file it ran with, every service's image pinned by digest.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/pkg/errors/errors.hpp"

namespace kv::core {

inline constexpr const char* kReleasesFolder = "releases";

struct ReleaseImage {
  std::string service;
  std::string repository;  // "127.0.0.1:5000/korvanta-app"
  std::string digest;      // "sha256:..."
  // The name docker-compose builds the service's image under
  // ("127.0.0.1:5000/korvanta-app:latest"); empty for an image it pulls.
  std::string local;
  std::string Reference() const { return repository + "@" + digest; }
};

// What a failing service showed when the gate gave up on it.
struct ServiceProblem {
  std::string service;
  std::string state;   // "exited (1)", "restarting", "unhealthy", ...
  std::string health;  // the last health-check output
  std::string logs;    // the container's last log lines
};

struct Release {
  int number = 0;
  std::string created;  // UTC
  std::string actor;
  // deploying (a deploy started it and has not ended), current, previous,
  // kept (an older one to roll back to), failed.
  std::string state;
  std::vector<ReleaseImage> images;
  std::string bundle;  // the offline bundle the images came from, when known
  std::string backup;  // the backup taken just before it was deployed
  // SHA-256 of the pinned compose file as the deploy wrote it: a file
  // edited since is never run under the release's name. Empty in records
  // made before it was kept.
  std::string composeSha256;
  // The folders of the file store (releases/files/<digest>) that its kept
  // files are mounted from.
  std::vector<std::string> files;
  std::string reason;  // failed: why
  std::vector<ServiceProblem> problems;
};

nlohmann::ordered_json ReleaseToJSON(const Release& r);

// Every release, newest first. A damaged record is an error naming it.
[[nodiscard]] Result<std::vector<Release>> ListReleases(const std::string& folder = kReleasesFolder);
[[nodiscard]] Status WriteRelease(const Release& r, const std::string& folder = kReleasesFolder);
std::string ReleaseDir(int number, const std::string& folder = kReleasesFolder);
std::string ReleaseComposeFile(int number, const std::string& folder = kReleasesFolder);
// Where the releases' kept files are, by content (release_files.hpp).
std::string ReleaseFileStore(const std::string& folder = kReleasesFolder);

// The current release, when there is one.
std::optional<Release> CurrentRelease(const std::vector<Release>& all);

// Why a release that a deploy never finished is failed.
inline constexpr const char* kInterrupted = "the deploy was interrupted before the release passed its health gate";

// Whether the newest release is one a deploy never finished and nothing has
// gone back since: a rollback then brings the current release back.
bool Recovering(const std::vector<Release>& all);

// The release a rollback brings back: `to`, or the current one while
// Recovering, or the newest earlier one that passed its gate.
[[nodiscard]] Result<Release> ChooseRollbackTarget(const std::vector<Release>& all, std::optional<int> to);

// Releases beyond the newest `keep` that passed go, and failed ones beyond
// the newest `keep` failed ones: a run of failed deploys never pushes out a
// release that can be rolled back to. Never the current or the previous
// one, nor one a deploy has not finished. Returns the numbers removed.
[[nodiscard]] Result<std::vector<int>> PruneReleases(int keep, const std::string& folder = kReleasesFolder);

}  // namespace kv::core

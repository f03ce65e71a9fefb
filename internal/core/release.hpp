// Releases of the application: a deploy builds and pins a new one and keeps
// it only when it passes the health gate, going back to the release before
// it otherwise; a rollback brings a kept one back the same gated way.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/release_compose.hpp"
#include "internal/core/release_gate.hpp"
#include "internal/core/project.hpp"
#include "internal/core/release_store.hpp"
#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/logger/logger.hpp"
#include "internal/pkg/utils/process.hpp"

namespace kv::core {

struct ReleaseSettings {
  std::string registry;  // the local registry, "127.0.0.1:5000"
  int keep = 5;
  std::chrono::milliseconds healthTimeout{120000};
  std::chrono::milliseconds healthSettle{0};
  std::string healthURL;
  std::string project;  // docker-compose's project name
  std::string workDir;  // absolute: the project folder
  std::string folder = kReleasesFolder;
  std::string bundle;  // the offline bundle the host's images last came from
  std::chrono::milliseconds poll{1000};
};

class ReleaseManager {
 public:
  // Takes the backup before a deploy; the id of the backup, or "" when the
  // application has no database to back up.
  using BackupStep = std::function<Result<std::string>()>;

  ReleaseManager(ReleaseSettings settings, std::shared_ptr<logger::Logger> logger, utils::ProcessRunner& runner,
                 BackupStep backup);

  [[nodiscard]] Result<Release> Deploy();
  // To `to`, or to the release before the current one.
  [[nodiscard]] Result<Release> Rollback(std::optional<int> to);
  // The release Rollback(to) would bring back.
  [[nodiscard]] Result<int> RollbackTarget(std::optional<int> to);
  [[nodiscard]] Result<std::vector<Release>> List();
  // The backup that holds the database as release `number` left it: the one
  // taken before the release after it was deployed.
  [[nodiscard]] Result<std::string> BackupAfter(int number);

  // Whether any container of the project runs.
  [[nodiscard]] Result<bool> Running();
  // Stops the application's containers, which stay with their volumes.
  [[nodiscard]] Status Pause();
  // Starts it again on the current release (the project's own file when none
  // was ever deployed) and holds it to the health gate.
  [[nodiscard]] Status Resume();

 private:
  [[nodiscard]] Result<std::vector<Release>> settled();
  [[nodiscard]] Status checkCompose();
  [[nodiscard]] Result<ReleaseImage> registryImage(const ComposeService& service);
  [[nodiscard]] Result<ReleaseImage> buildAndPush(const ComposeService& service, int number);
  [[nodiscard]] Status checkImages(const Release& r);
  [[nodiscard]] Status checkPinned(const Release& r);
  [[nodiscard]] Status up(int number);
  // goingBack: the release that ran before one that failed its gate. It held
  // its health for as long as it ran, so it passes once every service is
  // healthy again, without the settling period a new release must hold.
  [[nodiscard]] GateResult bringUp(const Release& r, bool goingBack = false);
  void nameLocally(const Release& r);
  [[nodiscard]] Status promote(std::vector<Release> all, Release next);
  [[nodiscard]] Error failedDeploy(Release next, const std::optional<Release>& current, const GateResult& gate);
  std::vector<std::string> composeArgs(int number) const;
  [[nodiscard]] Result<std::vector<std::string>> runningArgs(std::optional<Release>* current);
  Result<std::string> run(const std::string& what, const std::string& program, std::vector<std::string> args);

  ReleaseSettings settings_;
  std::shared_ptr<logger::Logger> logger_;
  utils::ProcessRunner& runner_;
  BackupStep backup_;
};

}  // namespace kv::core

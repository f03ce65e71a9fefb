// docker-compose: putting the executable on the host (compose.cpp) and
// running the application project kept in the working directory
// (compose_app.cpp).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/core/program.hpp"
#include "internal/core/project.hpp"
#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/logger/logger.hpp"
#include "internal/pkg/utils/process.hpp"

namespace kv::core {

class ComposeManager {
 public:
  ComposeManager(const config::Config& config, std::shared_ptr<logger::Logger> logger,
                 utils::ProcessRunner& runner = utils::DefaultRunner());

  // --- installer (compose.cpp) ---
  [[nodiscard]] Status InstallCompose(bool offline);
  // Leaves a docker-compose that `may` refuses.
  Status UninstallCompose(const std::function<bool(const std::string&)>& may = nullptr);

  // --- application (compose_app.cpp) ---
  [[nodiscard]] Status BuildApp(const std::vector<std::string>& services);
  [[nodiscard]] Status RunApp(const std::vector<std::string>& services);
  // Fails, naming the file names looked for, when the folder holds no
  // project: a stop that did nothing is not a stop.
  [[nodiscard]] Status StopApp(const std::vector<std::string>& services);
  // The whole project stopped when there is one and docker-compose to stop
  // it with; nothing otherwise (an uninstall of a bare host).
  [[nodiscard]] Status StopAppIfAny();
  // StopApp for the interrupt path: a `docker-compose up` ended half-way can
  // leave the engine still creating or starting a container after the stop
  // has listed them, so the stop is repeated (bounded) until no container of
  // the services (all of the project when none is named) is left.
  [[nodiscard]] Status StopAppUntilGone(const std::vector<std::string>& services);
  [[nodiscard]] Status ShowAppStatus(const std::vector<std::string>& services);
  [[nodiscard]] Status ExecuteComposeCmd(const std::vector<std::string>& args);
  [[nodiscard]] Status UpdateProjectName();
  [[nodiscard]] Status UpdateMySQLPassword();

  // The bundle's files as verified: what an offline install takes from it
  // must hash to them.
  void UseVerifiedFiles(std::shared_ptr<const VerifiedFiles> files) { verified_ = std::move(files); }

 private:
  // installer internals (compose.cpp)
  [[nodiscard]] Status installComposeOffline();
  [[nodiscard]] Status installComposeOnline();

  // application internals (compose_app.cpp) go below.
  // The project in the working folder, its warnings logged.
  [[nodiscard]] Result<Project> loadProject();
  // docker-compose on the project with args, then the service names; its
  // output goes to the terminal. Fails with the exit status.
  [[nodiscard]] Status runCompose(const Project& project, const std::vector<std::string>& args,
                                  const std::vector<std::string>& services);
  // Runs a followed `logs -f` until it ends or the tool is interrupted.
  [[nodiscard]] Status followCompose(const utils::Command& cmd);
  // Replaces the project's file whole, owner only (it may carry passwords).
  [[nodiscard]] Status writeComposeFile(const std::string& file, const std::string& text);

  const config::Config& config_;
  std::shared_ptr<logger::Logger> logger_;
  utils::ProcessRunner& runner_;
  std::shared_ptr<const VerifiedFiles> verified_;
};

}  // namespace kv::core

// The operating-system packages the application host needs (`deps install`,
// `deps uninstall`, `deps update`), driven through the host's package manager.
#pragma once

#include <string>

#include "internal/config/config.hpp"
#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/logger/logger.hpp"
#include "internal/pkg/utils/package.hpp"
#include "internal/pkg/utils/process.hpp"

namespace kv::core {

class DependencyManager {
 public:
  // The package lists are read from `config` at each call.
  DependencyManager(const config::Config& config, utils::PackageManager pm,
                    utils::ProcessRunner& runner = utils::DefaultRunner());

  // Root only. Installs system.required_deps in order, stopping at the first
  // failure, then system.optional_deps, where a failure is only a warning.
  // Packages already installed are skipped.
  [[nodiscard]] Status InstallDependencies(logger::Logger& logger);
  // The packages the last InstallDependencies installed (not there before).
  const std::vector<std::string>& Installed() const { return installed_; }
  // Root only. Removes the required, then the optional packages; a failure is
  // a warning and the next package is tried. Packages not installed are
  // skipped.
  [[nodiscard]] Status RemoveDependencies(logger::Logger& logger);
  // Root only. Runs the package manager's system-wide update and nothing else.
  [[nodiscard]] Status UpdateDependencies(logger::Logger& logger);

  [[nodiscard]] Status installDependency(const std::string& name, logger::Logger& logger);
  [[nodiscard]] Status removeDependency(const std::string& name, logger::Logger& logger);
  // Asks rpm, pacman or dpkg; any failure of the query means "not installed".
  bool isPackageInstalled(const std::string& name);

 private:
  // The stored list is only read: each call gets its own copy.
  [[nodiscard]] Status runPackageManager(std::vector<std::string> args, const std::string& name);

  const config::Config& config_;
  const utils::PackageManager pm_;
  utils::ProcessRunner& runner_;
  std::vector<std::string> installed_;
};

}  // namespace kv::core

// Removes the git package through the host's package manager.
#pragma once

#include <memory>

#include "internal/config/config.hpp"
#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/logger/logger.hpp"
#include "internal/pkg/utils/process.hpp"

namespace kv::core {

class GitManager {
 public:
  GitManager(const config::Config& config, std::shared_ptr<logger::Logger> logger,
             utils::ProcessRunner& runner = utils::DefaultRunner());

  // yum, then apt, then dnf: the first found on PATH removes git.
  [[nodiscard]] Status UninstallGit();

 private:
  const config::Config& config_;
  std::shared_ptr<logger::Logger> logger_;
  utils::ProcessRunner& runner_;
};

}  // namespace kv::core

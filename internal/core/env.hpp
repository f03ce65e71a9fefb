// The /etc/profile block that lets login shells find the installed tools.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/config/config.hpp"
#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/logger/logger.hpp"
#include "internal/pkg/utils/process.hpp"

namespace kv::core {

class EnvManager {
 public:
  EnvManager(const config::Config& config, std::shared_ptr<logger::Logger> logger,
             utils::ProcessRunner& runner = utils::DefaultRunner());

  // Appends the export block once; a profile that mentions DOCKER_HOME
  // anywhere counts as done. /etc/profile.bak keeps the text before.
  [[nodiscard]] Status ConfigureEnvVariables();
  // Takes the block out again, leaving every other line as it is; a block
  // someone has edited is left and named.
  [[nodiscard]] Status RemoveEnvVariables();

 private:
  const config::Config& config_;
  std::shared_ptr<logger::Logger> logger_;
  utils::ProcessRunner& runner_;
};

// The profile with the block appended, the block's comment always after an
// empty line of its own.
std::string appendEnvBlock(const std::string& profile, const config::Config& config);

// The profile without the block appendEnvBlock adds (and the empty line it
// puts before it); nothing when the block is not there as written.
std::optional<std::string> removeEnvBlock(const std::string& profile, const config::Config& config);

}  // namespace kv::core

// jq on the host: the executable put in place and taken off again.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/config/config.hpp"
#include "internal/core/program.hpp"
#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/logger/logger.hpp"
#include "internal/pkg/utils/process.hpp"

namespace kv::core {

class JQManager {
 public:
  JQManager(const config::Config& config, std::shared_ptr<logger::Logger> logger,
            utils::ProcessRunner& runner = utils::DefaultRunner());

  // Does nothing when jq is already on PATH.
  [[nodiscard]] Status InstallJQ(bool offline);
  // Fails only when the jq found on PATH cannot be removed.
  // Leaves a jq that `may` refuses.
  [[nodiscard]] Status UninstallJQ(const std::function<bool(const std::string&)>& may = nullptr);

  // The first of /usr/local/bin/jq, /usr/bin/jq and /bin/jq whose folder
  // takes a new file; /usr/local/bin/jq when none does.
  std::string determineInstallPath() const;

  // The bundle's files as verified: what an offline install takes from it
  // must hash to them.
  void UseVerifiedFiles(std::shared_ptr<const VerifiedFiles> files) { verified_ = std::move(files); }

 private:
  [[nodiscard]] Status installJQOffline(const std::string& installPath);
  [[nodiscard]] Status installJQOnline(const std::string& installPath);

  const config::Config& config_;
  std::shared_ptr<logger::Logger> logger_;
  utils::ProcessRunner& runner_;
  std::shared_ptr<const VerifiedFiles> verified_;
};

}  // namespace kv::core

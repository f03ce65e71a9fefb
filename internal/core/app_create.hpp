// `app create`: lays out the application's tree in the working directory,
// writes the files its compose project needs and registers the daily
// log-rotation cron job. Existing files are never overwritten, so it can be
// run again at any time.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/config/config.hpp"
#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/logger/logger.hpp"
#include "internal/pkg/utils/process.hpp"

namespace kv::core {

class AppCreator {
 public:
  // archMapping turns the architecture folder the tool was built for
  // ("x86_64", "aarch64") into the image architecture ("amd64", "arm64").
  AppCreator(std::shared_ptr<logger::Logger> logger, std::map<std::string, std::string> archMapping,
             const config::Config& config, utils::ProcessRunner& runner = utils::DefaultRunner());

  [[nodiscard]] Status InitApp();
  // Whether the last InitApp added the log-rotation line (it was not there).
  bool AddedCronLine() const { return addedCronLine_; }
  // Takes the log-rotation line out of the crontab, leaving every other line.
  [[nodiscard]] Status RemoveCronJob();

 private:
  // Adds the log-rotation line to the user's crontab unless it is there already.
  [[nodiscard]] Status checkAndAddCronJob();
  // The current table; empty when the user has none.
  [[nodiscard]] Result<std::string> readCrontab();
  // Replaces the table with the current one plus the log-rotation line.
  [[nodiscard]] Status installCrontab(const std::string& current);
  [[nodiscard]] Status writeCrontab(const std::string& table);

  [[nodiscard]] Status createLogDirs();
  [[nodiscard]] Status createDirs();
  [[nodiscard]] Result<std::string> imageArch() const;
  [[nodiscard]] Status writeFileIfMissing(const std::string& path, const std::string& text);
  // Copies an operator-supplied TLS file, or warns and skips it when the
  // setting is empty or the file unreadable.
  [[nodiscard]] Status copyTLSFileIfMissing(const std::string& path, const std::string& setting,
                                            const std::string& source);

  std::shared_ptr<logger::Logger> logger_;
  std::map<std::string, std::string> archMapping_;
  const config::Config& config_;
  utils::ProcessRunner& runner_;
  bool addedCronLine_ = false;
};

}  // namespace kv::core

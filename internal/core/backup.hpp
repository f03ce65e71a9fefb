// Backups of the application's databases: `backup create` dumps them from
// the running mysql service with the dump program of its own image, streamed
// and compressed into the backup folder; `backup list` shows the catalogue.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/backup_catalogue.hpp"
#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/logger/logger.hpp"
#include "internal/pkg/utils/process.hpp"
#include "internal/pkg/utils/utc_time.hpp"

namespace kv::core {

struct BackupSettings {
  std::string folder;  // absolute, or relative to the working folder
  int retentionDays = 7;
  int keepMin = 3;
  std::string toolVersion;
};

class BackupManager {
 public:
  using Clock = std::function<utils::SystemTime()>;

  BackupManager(BackupSettings settings, std::shared_ptr<logger::Logger> logger, utils::ProcessRunner& runner,
                Clock now = &std::chrono::system_clock::now);

  // A backup counts only when the dump program exited 0 and its output is
  // whole (it ends with the dump's completion trailer); otherwise no file is
  // left. Retention runs after a backup that counts, and only then.
  [[nodiscard]] Result<BackupMeta> Create(const std::string& trigger);
  [[nodiscard]] Result<std::vector<BackupMeta>> List();

 private:
  struct Service;  // the running mysql container and how to reach it

  [[nodiscard]] Result<Service> findService();
  [[nodiscard]] Result<std::vector<std::string>> applicationDatabases(const Service& service);
  [[nodiscard]] Status dumpInto(const Service& service, const std::vector<std::string>& databases, int fd,
                                BackupMeta& meta);
  [[nodiscard]] Status applyRetention();

  BackupSettings settings_;
  std::shared_ptr<logger::Logger> logger_;
  utils::ProcessRunner& runner_;
  Clock now_;
};

// The program that runs `args` inside the container as the database's root,
// with the password passed through the docker client's environment
// (`-e MYSQL_PWD`), never on a command line.
utils::Command MySQLExec(const std::string& container, const std::string& password, std::vector<std::string> args);

}  // namespace kv::core

// Backups of the application's databases: `backup create` dumps each
// database service of the project (MySQL, MariaDB, PostgreSQL) with the dump
// program of its own image, streamed and compressed into the backup folder,
// one backup per service; `backup list` shows the catalogue.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/backup_catalogue.hpp"
#include "internal/core/database_client.hpp"
#include "internal/core/project.hpp"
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
  // The project as Project reads it: its folder (empty: the working one),
  // the -f arguments every docker-compose call carries, its database
  // services.
  std::string projectDir;
  std::vector<std::string> composeFiles;
  std::vector<DatabaseService> databases;
  // Only this database service (`--service`); empty: each of them.
  std::string service;
  // Why the project could not be read; set, every command that needs a
  // database service fails with it.
  std::optional<Error> projectError;
};

// The settings' project part, from the project as read (or why it was not).
void UseProject(BackupSettings& settings, const Result<Project>& project);

class BackupManager {
 public:
  using Clock = std::function<utils::SystemTime()>;

  BackupManager(BackupSettings settings, std::shared_ptr<logger::Logger> logger, utils::ProcessRunner& runner,
                Clock now = &std::chrono::system_clock::now);

  // A backup counts only when the dump program exited 0 and its output is
  // whole (it ends with the dump's completion trailer); otherwise no file is
  // left. Retention runs after a backup that counts, and only after one the
  // operator or the schedule asked for: a backup the tool takes on its own
  // (before a restore, a deploy, an upgrade) never removes another, so it
  // cannot remove the one that is about to be used.
  //
  // Every database service chosen (settings' service, else each) gets a
  // backup of its own; a service whose login the project does not give
  // fails the command before any is taken. Create returns the first.
  [[nodiscard]] Result<std::vector<BackupMeta>> CreateEach(const std::string& trigger);
  [[nodiscard]] Result<BackupMeta> Create(const std::string& trigger);
  [[nodiscard]] Result<BackupCatalogue> List();

  // Proves the backup restores: its SHA-256, then a load into a throwaway
  // server of the same image (no network, its own data folder, removed
  // after) whose every table must hold the rows the metadata counted. The
  // result is kept in the metadata; a failed proof is an error naming the
  // first difference.
  [[nodiscard]] Result<BackupMeta> Verify(const std::string& name);

  // What a restore did besides the load.
  struct Restored {
    std::string id;      // the backup restored
    std::string safety;  // the safety backup taken first; empty when none was needed
  };
  // Starts the application's other services again after a restore (the
  // release that runs, through its health gate); unset, they are started
  // from the project's file.
  using BringBack = std::function<Status()>;

  // Puts the databases of the backup's own service back to the backup: the SHA-256 is
  // checked and the server's own schemas refused before anything is
  // touched; the other services are stopped (the writers), then a safety
  // backup is taken, unless the backup's databases are absent or hold no
  // rows (a lost database is what a restore is for); the databases are
  // replaced and the services started again. A load that fails puts the
  // safety backup back.
  [[nodiscard]] Result<Restored> Restore(const std::string& name, const BringBack& bringBack = {});

  // Starts the services named (all when none is) with `start`, and with
  // them those a restore cut short (killed) had stopped, as its mark keeps
  // them; once those run, the mark goes. A start or wait that fails keeps
  // the mark for the next restore or start.
  using StartServices = std::function<Status(const std::vector<std::string>&)>;
  [[nodiscard]] Status StartWithCutRestore(const std::vector<std::string>& asked, const StartServices& start);

 private:
  using Client = std::unique_ptr<DatabaseClient>;

  [[nodiscard]] Result<std::vector<DatabaseService>> chosen();
  [[nodiscard]] Result<DatabaseService> serviceOf(const BackupMeta& meta);
  [[nodiscard]] Result<BackupMeta> createOne(const DatabaseService& service, const std::string& trigger);
  [[nodiscard]] Result<BackupMeta> find(const std::string& name);
  [[nodiscard]] Status checkDigest(const BackupMeta& meta);
  [[nodiscard]] Status load(DatabaseClient& target, const BackupMeta& meta);
  [[nodiscard]] Status compareRows(DatabaseClient& target, const BackupMeta& meta);
  [[nodiscard]] Status waitUntilReady(DatabaseClient& target);
  [[nodiscard]] Status replaceDatabases(DatabaseClient& target, const BackupMeta& meta);
  [[nodiscard]] Result<std::vector<std::string>> runningServices();
  [[nodiscard]] Status waitForServices(const std::vector<std::string>& services);
  utils::Command composeCommand(std::vector<std::string> args) const;
  [[nodiscard]] Status compose(std::vector<std::string> args, const std::vector<std::string>& services);
  [[nodiscard]] Result<Client> findService(const DatabaseService& service);
  [[nodiscard]] Result<std::string> safetyBackup(DatabaseClient& target, const BackupMeta& meta);
  std::unexpected<Error> putBack(DatabaseClient& target, const std::string& safetyID,
                                 const std::vector<std::string>& others, const BringBack& bringBack,
                                 const Error& cause);
  // Where a restore stands, read by its interrupt handler on another thread.
  class RestoreProgress {
   public:
    void setLoading(const std::string& safety) {
      std::lock_guard lock(mu_);
      safety_ = safety;
      loading_ = true;
    }
    void setLoaded() {
      std::lock_guard lock(mu_);
      loading_ = false;
    }
    bool loading() const {
      std::lock_guard lock(mu_);
      return loading_;
    }
    std::string safety() const {
      std::lock_guard lock(mu_);
      return safety_;
    }

   private:
    mutable std::mutex mu_;
    bool loading_ = false;
    std::string safety_;
  };
  void interrupted(const RestoreProgress& progress, const DatabaseTarget& target, const BackupMeta& meta,
                   const std::vector<std::string>& others, const BringBack& bringBack);
  // A mark beside the backups while a restore has services stopped.
  std::string restoreMark() const;
  [[nodiscard]] Status markRestore(const std::vector<std::string>& stopped);
  void unmarkRestore();
  std::vector<std::string> stoppedByCutRestore();
  [[nodiscard]] Status startAgain(const std::vector<std::string>& others, const BringBack& bringBack);
  void removeLeftovers();
  [[nodiscard]] Status dumpInto(DatabaseClient& client, const std::vector<std::string>& databases, int fd,
                                BackupMeta& meta);
  [[nodiscard]] Status applyRetention();

  BackupSettings settings_;
  std::shared_ptr<logger::Logger> logger_;
  utils::ProcessRunner& runner_;
  Clock now_;
};

}  // namespace kv::core

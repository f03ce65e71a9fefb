// The backups in the backup folder: each a compressed dump "<id>.sql.gz"
// beside its metadata "<id>.json", which is written last, so a dump without
// metadata is not a backup. Reading, listing, and choosing what retention
// removes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/utils/utc_time.hpp"

namespace kv::core {

// Why a backup was taken: "manual", "scheduled", "before-upgrade",
// "before-restore".
inline constexpr const char* kTriggers[] = {"manual", "scheduled", "before-upgrade", "before-restore"};

struct BackupCheck {
  std::string at;  // UTC
  bool ok = false;
  std::string detail;  // the first difference of a failed check
};

struct BackupMeta {
  std::string id;  // "20261216T151000Z": the time of the backup, UTC
  // Counts up with each backup of the folder, whatever the clock says: the
  // order of the catalogue, so that a clock set back or run ahead never
  // makes an older backup the newest. 0 for backups made before it existed.
  std::uint64_t seq = 0;
  std::string file;
  std::string created;  // "2026-12-16T15:10:00Z"
  std::string toolVersion;
  std::string release;  // the application release, where one is known
  std::string trigger;
  // The database service it was taken from, and its engine ("mysql",
  // "mariadb", "postgresql"); a backup made before services were named is
  // the mysql service's.
  std::string service = "mysql";
  std::string engine = "mysql";
  std::string mysqlImage;  // the service's image, whatever its engine
  std::string serverVersion;
  std::vector<std::string> databases;
  std::map<std::string, std::uint64_t> tables;  // "database.table" -> rows
  std::vector<std::string> roles;               // roles its objects name (PostgreSQL)
  std::uint64_t size = 0;                       // bytes of the compressed file
  std::uint64_t dumpBytes = 0;                  // bytes of the dump itself
  std::string sha256;                           // of the compressed file
  std::int64_t durationMs = 0;
  bool kept = false;  // retention never removes it
  std::optional<BackupCheck> verified;
};

nlohmann::ordered_json BackupToJSON(const BackupMeta& meta);
[[nodiscard]] Result<BackupMeta> BackupFromJSON(const nlohmann::json& doc);

// The id of a backup taken at `t`.
std::string BackupID(utils::SystemTime t);

// A metadata file that cannot be read: one damaged file hides none of the
// others, and is always named.
struct DamagedBackup {
  std::string path;
  std::string why;
};

struct BackupCatalogue {
  std::vector<BackupMeta> newestFirst;
  std::vector<DamagedBackup> damaged;
};

// Every backup of the folder, newest first (by sequence, then time); none
// when the folder does not exist. Fails only when the folder cannot be read.
[[nodiscard]] Result<BackupCatalogue> ReadBackups(const std::string& folder);

// The backup an operator names: an id, or "latest": the newest that the
// operator or the schedule took, never one the tool took on its own (a
// restore's safety backup above all); of `service` when one is named, else
// of any.
[[nodiscard]] Result<BackupMeta> FindBackup(const BackupCatalogue& catalogue, const std::string& name,
                                            const std::string& service = "");

// What retention removes from a catalogue (newest first): the backups older
// than `retentionDays`, but never the newest, never one of the `keepMin`
// newest, never one marked kept, each counted among its own service's.
std::vector<BackupMeta> ExpiredBackups(const std::vector<BackupMeta>& newestFirst, utils::SystemTime now,
                                       int retentionDays, int keepMin);

// The metadata, written atomically (mode 0600) as the backup's last step.
[[nodiscard]] Status WriteBackupMeta(const std::string& folder, const BackupMeta& meta);
// The dump first, then its metadata.
[[nodiscard]] Status RemoveBackup(const std::string& folder, const BackupMeta& meta);

}  // namespace kv::core

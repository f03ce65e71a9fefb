/*
 * Turns backup metadata into JSON and back, and keeps the folder's metadata files as a catalogue
 * from which backups are looked up, expired and removed. Reading goes from file text through a
 * checked parse into a sorted list, and the lookup and retention code relies on that order instead
 * of sorting again. No state is held between calls, so a catalogue is a snapshot that later writes
 * and removals do not update. The id ties the pieces together: both file names derive from it,
 * which is why parsing is strict about it.
 */
#include "internal/core/backup_catalogue.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <tuple>
#include <type_traits>

#include "internal/pkg/utils/files.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::size_t kMaxMetaBytes = 1 << 20;

std::string metaPath(const std::string& folder, const std::string& id) { return folder + "/" + id + ".json"; }

// A missing or null key leaves `out` as it was, so metadata written before a field existed reads
// with the defaults of BackupMeta. A value of the wrong type is a failure that quotes the key and
// the value.
template <typename T>
Status field(const json& doc, const char* key, T& out) {
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  // A count or a size is a whole number the tool wrote: -1 or 1e30 would
  // otherwise turn into a size no one wrote.
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    // The parser stores 12 as unsigned but 12.0 as a float, so the second is refused even though
    // it is whole.
    if (!it->is_number_unsigned()) return failf("%s holds %s", key, it->dump());
  }
  if constexpr (std::is_same_v<T, std::map<std::string, std::uint64_t>>) {
    if (!it->is_object()) return failf("%s holds %s", key, it->dump());
    // Each count is checked by itself because get() would convert a negative or fractional one
    // without complaint; this way the failure also names the table.
    for (const auto& [name, rows] : it->items()) {
      if (!rows.is_number_unsigned()) return failf("%s holds %s for %s", key, rows.dump(), name);
    }
  }
  try {
    out = it->get<T>();
  } catch (const json::exception&) {
    return failf("%s holds %s", key, it->dump());
  }
  return {};
}

nlohmann::ordered_json checkToJSON(const BackupCheck& c) {
  nlohmann::ordered_json doc;
  doc["at"] = c.at;
  doc["ok"] = c.ok;
  doc["detail"] = c.detail;
  return doc;
}

}  // namespace

nlohmann::ordered_json BackupToJSON(const BackupMeta& m) {
  nlohmann::ordered_json doc;
  doc["id"] = m.id;
  doc["seq"] = m.seq;
  doc["file"] = m.file;
  doc["created"] = m.created;
  doc["tool_version"] = m.toolVersion;
  // An unknown release is written as null, which field() reads back as the empty string.
  doc["release"] = m.release.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(m.release);
  doc["trigger"] = m.trigger;
  doc["service"] = m.service;
  doc["engine"] = m.engine;
  doc["image"] = m.mysqlImage;
  // What tools before named services read.
  if (m.engine != "postgresql") doc["mysql_image"] = m.mysqlImage;
  doc["server_version"] = m.serverVersion;
  doc["databases"] = m.databases;
  // Set before the loop so that a backup without tables still has the key, as {}.
  doc["tables"] = nlohmann::ordered_json::object();
  for (const auto& [table, rows] : m.tables) doc["tables"][table] = rows;
  if (!m.roles.empty()) doc["roles"] = m.roles;
  doc["size"] = m.size;
  doc["dump_bytes"] = m.dumpBytes;
  doc["sha256"] = m.sha256;
  doc["duration_ms"] = m.durationMs;
  doc["kept"] = m.kept;
  // Null means never checked, which differs from a check that ran and failed: that one is an
  // object with ok false.
  doc["verified"] = m.verified ? checkToJSON(*m.verified) : nlohmann::ordered_json();
  return doc;
}

Result<BackupMeta> BackupFromJSON(const json& doc) {
  if (!doc.is_object()) return fail("not a JSON object");
  BackupMeta m;
  KV_TRY(field(doc, "id", m.id));
  KV_TRY(field(doc, "seq", m.seq));
  KV_TRY(field(doc, "file", m.file));
  KV_TRY(field(doc, "created", m.created));
  KV_TRY(field(doc, "tool_version", m.toolVersion));
  KV_TRY(field(doc, "release", m.release));
  KV_TRY(field(doc, "trigger", m.trigger));
  KV_TRY(field(doc, "service", m.service));
  KV_TRY(field(doc, "engine", m.engine));
  KV_TRY(field(doc, "mysql_image", m.mysqlImage));
  // Read after mysql_image into the same member, so it wins where both are present, and older
  // metadata with mysql_image alone keeps its value.
  KV_TRY(field(doc, "image", m.mysqlImage));
  KV_TRY(field(doc, "server_version", m.serverVersion));
  KV_TRY(field(doc, "databases", m.databases));
  KV_TRY(field(doc, "tables", m.tables));
  KV_TRY(field(doc, "roles", m.roles));
  KV_TRY(field(doc, "size", m.size));
  KV_TRY(field(doc, "dump_bytes", m.dumpBytes));
  KV_TRY(field(doc, "sha256", m.sha256));
  KV_TRY(field(doc, "duration_ms", m.durationMs));
  KV_TRY(field(doc, "kept", m.kept));
  if (const auto v = doc.find("verified"); v != doc.end() && v->is_object()) {
    BackupCheck c;
    KV_TRY(field(*v, "at", c.at));
    KV_TRY(field(*v, "ok", c.ok));
    KV_TRY(field(*v, "detail", c.detail));
    m.verified = c;
  }
  // The file name comes from the id, never from the document: metadata that
  // names another file must not lead a removal or a restore elsewhere.
  if (m.id.empty() || m.id.find_first_not_of("0123456789TZ-") != std::string::npos) {
    return failf("the id %s is not a backup id", json(m.id).dump());
  }
  if (m.file != m.id + ".sql.gz") return failf("the file %s does not belong to backup %s", json(m.file).dump(), m.id);
  if (!utils::ParseUTC(m.created)) return failf("the time %s is not a UTC time", json(m.created).dump());
  if (m.engine != "mysql" && m.engine != "mariadb" && m.engine != "postgresql") {
    return failf("the engine %s is none the tool knows", json(m.engine).dump());
  }
  if (m.service.empty()) return fail("it names no service");
  return m;
}

std::string BackupID(utils::SystemTime t) {
  std::string id = utils::FormatUTC(t);
  std::erase(id, '-');
  std::erase(id, ':');
  return id;
}

Result<BackupCatalogue> ReadBackups(const std::string& folder) {
  BackupCatalogue catalogue;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return catalogue;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const fs::path p = entry.path();
    if (p.extension() != ".json" || p.filename().string().starts_with(".")) continue;
    // The lambda gives the KV_ macros something to return from: a failure ends this one file's
    // reading and lands in `damaged`, not the whole catalogue's.
    auto meta = [&]() -> Result<BackupMeta> {
      KV_ASSIGN_OR_RETURN(const std::string text, utils::ReadRegularFile(p.string(), kMaxMetaBytes));
      // Without exceptions, broken JSON parses to a discarded value, which BackupFromJSON refuses
      // as not an object.
      KV_ASSIGN_OR_RETURN(BackupMeta m, BackupFromJSON(json::parse(text, nullptr, /*allow_exceptions=*/false)));
      // A copy under another name would list the same backup twice, and removing it would delete
      // the original's files, since paths come from the id.
      if (p.stem().string() != m.id) return failf("it holds backup %s", m.id);
      return m;
    }();
    if (meta) {
      catalogue.newestFirst.push_back(std::move(*meta));
    } else {
      catalogue.damaged.push_back({p.string(), meta.error().message()});
    }
  }
  // A folder that cannot be opened gives an iterator already at its end, so only this check tells
  // it from an empty one.
  if (ec) return failf("read backup folder %s: %s", folder, ec.message());
  // Sequence decides before time: seq 7 dated Monday comes ahead of seq 6 dated Tuesday. Backups
  // with seq 0 come last, ordered among themselves by time.
  std::sort(catalogue.newestFirst.begin(), catalogue.newestFirst.end(), [](const BackupMeta& a, const BackupMeta& b) {
    return std::tie(a.seq, a.created, a.id) > std::tie(b.seq, b.created, b.id);
  });
  std::sort(catalogue.damaged.begin(), catalogue.damaged.end(),
            [](const DamagedBackup& a, const DamagedBackup& b) { return a.path < b.path; });
  return catalogue;
}

Result<BackupMeta> FindBackup(const BackupCatalogue& catalogue, const std::string& name, const std::string& service) {
  std::vector<BackupMeta> all;
  for (const auto& m : catalogue.newestFirst) {
    if (service.empty() || m.service == service) all.push_back(m);
  }
  const std::string of = service.empty() ? "" : " of service " + service;
  if (name == "latest") {
    // The list is newest first, so the first match is the newest.
    for (const auto& m : all) {
      if (m.trigger == "manual" || m.trigger == "scheduled") return m;
    }
    if (all.empty()) return failf("there is no backup%s yet: take one with `backup create`", of);
    return failf("no backup%s was taken by `backup create` or the schedule: name one by its id from `backup list`", of);
  }
  for (const auto& m : all) {
    if (m.id == name) return m;
  }
  // Damaged metadata has no service that could be read, so these are searched whatever `service`
  // says.
  for (const auto& damaged : catalogue.damaged) {
    if (fs::path(damaged.path).stem() == name) {
      return failf("backup %s cannot be used: its metadata %s is damaged: %s", name, damaged.path, damaged.why);
    }
  }
  if (all.empty()) return failf("there is no backup%s yet: take one with `backup create`", of);
  return failf("no backup %s%s: `backup list` shows them", name, of);
}

std::vector<BackupMeta> ExpiredBackups(const std::vector<BackupMeta>& newestFirst, utils::SystemTime now,
                                       int retentionDays, int keepMin) {
  std::vector<BackupMeta> expired;
  const auto cutoff = now - std::chrono::hours(24) * retentionDays;
  // One service's backups never make room for another's.
  std::map<std::string, int> seen;
  for (const BackupMeta& m : newestFirst) {
    // Counted before any test, so a kept backup uses up a place. With keepMin 2 and three old
    // backups, the newest of them kept, the first two stay and the third expires.
    const int i = seen[m.service]++;
    // The test for 0 protects a service's newest backup even when keepMin is 0 or negative.
    if (i == 0 || i < keepMin || m.kept) continue;
    const auto created = utils::ParseUTC(m.created);
    // A backup exactly at the cutoff stays, and so does one whose time cannot be parsed.
    if (created && *created < cutoff) expired.push_back(m);
  }
  return expired;
}

Status WriteBackupMeta(const std::string& folder, const BackupMeta& meta) {
  return utils::WriteFileAtomic(metaPath(folder, meta.id), BackupToJSON(meta).dump(2) + "\n", 0600);
}

Status RemoveBackup(const std::string& folder, const BackupMeta& meta) {
  // If the dump cannot be removed, its metadata stays and the backup is still listed. If only the
  // metadata fails, a second call passes over the missing dump and finishes the job.
  for (const std::string& path : {folder + "/" + meta.file, metaPath(folder, meta.id)}) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errnoError("remove " + path));
  }
  return {};
}

}  // namespace kv::core

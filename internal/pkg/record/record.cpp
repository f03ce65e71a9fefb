/*
 * Converts the host record to and from indented JSON and moves it between memory and disk. Load
 * checks that the path holds a file others could not have written, reads it up to a size limit and
 * passes the text to Decode, which turns exceptions from the JSON library into errors. Save works
 * on its own copy, stamps it with the current format and time, encodes it and replaces the file. A
 * record that does not exist is an empty result, not an error, and callers must tell the two
 * apart.
 */
#include "internal/pkg/record/record.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/pkg/utils/files.hpp"
#include "internal/pkg/utils/utc_time.hpp"

namespace kv::record {
namespace {

using json = nlohmann::ordered_json;

// Far above any real record; a larger file is not ours to read whole.
constexpr std::size_t kMaxRecordBytes = 16u << 20;

// Returns the first match, or null. The pointer leads into the vector, so adding or removing
// elements there can leave it dangling.
template <class T, class Key>
T* findBy(std::vector<T>& items, const Key& key, std::string T::*field) {
  auto it = std::find_if(items.begin(), items.end(), [&](const T& e) { return e.*field == key; });
  return it == items.end() ? nullptr : &*it;
}

// Empty optional fields are left out; decodeJSON reads a missing key back as the empty string, so
// the round trip loses nothing.
json encodeFile(const FileEntry& f) {
  json j = {{"path", f.path}, {"existed_before", f.existedBefore}, {"sha256", f.sha256}};
  if (!f.original.empty()) j["original"] = f.original;
  if (!f.originalSha256.empty()) j["original_sha256"] = f.originalSha256;
  if (!f.stamp.empty()) j["stamp"] = f.stamp;
  return j;
}

json encodeFolder(const FolderEntry& f) {
  json j = {{"path", f.path}, {"existed_before", f.existedBefore}, {"held_before", f.heldBefore}};
  if (!f.role.empty()) j["role"] = f.role;
  // Written as a decimal number, so permission bits 0755 appear as 493; 0 is left out and read
  // back as 0.
  if (f.mode != 0) j["mode"] = f.mode;
  return j;
}

// Keys read with at() are required and throw when missing; those read with value() take a default
// when absent, but a wrong type still throws. Decode catches both.
HostRecord decodeJSON(const json& j) {
  HostRecord r;
  r.format = j.at("format").get<int>();
  // Stops before the other fields, whose shape may differ in a newer format: a record with format
  // 2 then reaches Decode's version check instead of failing as damaged.
  if (r.format > kFormat) return r;
  r.toolVersion = j.value("tool_version", "");
  r.updated = j.value("updated", "");
  for (const auto& f : j.value("files", json::array()))
    r.files.push_back({f.at("path").get<std::string>(), f.value("existed_before", false), f.value("sha256", ""),
                       f.value("original", ""), f.value("original_sha256", ""), f.value("stamp", "")});
  for (const auto& f : j.value("folders", json::array()))
    r.folders.push_back({f.at("path").get<std::string>(), f.value("existed_before", false),
                         f.value("held_before", std::vector<std::string>{}), f.value("role", ""),
                         f.value("mode", 0u)});
  r.units = j.value("units", std::vector<std::string>{});
  r.profileBlock = j.value("profile_block", false);
  r.cronLine = j.value("cron_line", "");
  for (const auto& p : j.value("programs", json::array()))
    r.programs.push_back({p.at("name").get<std::string>(), p.value("path", ""), p.value("version", "")});
  r.packages = j.value("packages", std::vector<std::string>{});
  r.bundle = j.value("bundle", "");
  if (const auto head = j.find("audit_head"); head != j.end())
    r.auditHead = AuditHead{head->at("sha256").get<std::string>(), head->at("lines").get<std::uint64_t>()};
  return r;
}

}  // namespace

FileEntry* HostRecord::findFile(const std::string& path) { return findBy(files, path, &FileEntry::path); }
FolderEntry* HostRecord::findFolder(const std::string& path) { return findBy(folders, path, &FolderEntry::path); }
// findBy takes a mutable vector, so this const lookup runs its own search.
const Program* HostRecord::findProgram(const std::string& name) const {
  auto it = std::find_if(programs.begin(), programs.end(), [&](const Program& p) { return p.name == name; });
  return it == programs.end() ? nullptr : &*it;
}

bool HostRecord::empty() const {
  // Format, tool version, time, bundle and audit head do not count: a record holding just those is
  // empty.
  return files.empty() && folders.empty() && units.empty() && !profileBlock && cronLine.empty() &&
         programs.empty() && packages.empty();
}

std::string Encode(const HostRecord& r) {
  json j;
  j["format"] = r.format;
  j["tool_version"] = r.toolVersion;
  j["updated"] = r.updated;
  j["files"] = json::array();
  for (const auto& f : r.files) j["files"].push_back(encodeFile(f));
  j["folders"] = json::array();
  for (const auto& f : r.folders) j["folders"].push_back(encodeFolder(f));
  j["units"] = r.units;
  j["profile_block"] = r.profileBlock;
  j["cron_line"] = r.cronLine;
  j["programs"] = json::array();
  for (const auto& p : r.programs) j["programs"].push_back({{"name", p.name}, {"path", p.path}, {"version", p.version}});
  j["packages"] = r.packages;
  j["bundle"] = r.bundle;
  if (r.auditHead) j["audit_head"] = {{"sha256", r.auditHead->sha256}, {"lines", r.auditHead->lines}};
  return j.dump(2) + "\n";
}

Result<HostRecord> Decode(const std::string& text) {
  HostRecord r;
  try {
    r = decodeJSON(json::parse(text));
  } catch (const std::exception& e) {
    return failf("host record is damaged: %s", e.what());
  }
  if (r.format > kFormat)
    return failf("host record format %d was written by a newer korvanta (this one reads %d)", r.format, kFormat);
  return r;
}

Result<std::optional<HostRecord>> Load(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a dangling link is not mistaken for a missing record.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<HostRecord>{};
    return std::unexpected(errnoError("host record " + path));
  }
  // What an uninstall removes is what this file says: a file someone else
  // could have written would let them name anything on the host.
  if (const std::string why = utils::OthersMayHaveWritten(path); !why.empty())
    return failf("host record %s is not to be trusted: %s", path, why);
  auto text = utils::ReadRegularFile(path, kMaxRecordBytes);
  if (!text) return failWrap("host record " + path, text.error());
  auto r = Decode(*text);
  if (!r) return failf("%s: %s", path, r.error().message());
  return std::optional<HostRecord>(std::move(*r));
}

Status Save(const std::string& path, HostRecord record) {
  namespace fs = std::filesystem;
  const std::string dir = fs::path(path).parent_path().string();
  std::error_code ec;
  if (fs::create_directories(dir, ec); ec) return failf("failed to create %s: %s", dir, ec.message());
  ::chmod(dir.c_str(), 0700);
  // Whatever format the caller's record carried, the file is labelled with the one Encode writes.
  record.format = kFormat;
  record.updated = utils::FormatUTC(std::chrono::system_clock::now());
  KV_TRY_WRAP(utils::WriteFileAtomic(path, Encode(record), 0600), "failed to save the host record");
  return {};
}

}  // namespace kv::record

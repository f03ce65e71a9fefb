// The host record: what the tool created or changed on this host, kept by
// the tool in one JSON file so that an uninstall takes away exactly that and
// nothing an operator or a package put there.
//
// The file is replaced by a rename on every save, so a killed run leaves the
// record as it was before or after a change, never a mix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/errors/errors.hpp"

namespace kv::record {

// The format this build reads and writes; a record of a newer format is
// refused rather than half understood.
inline constexpr int kFormat = 1;

struct FileEntry {
  std::string path;
  bool existedBefore = false;
  // What the tool last wrote there ("" until the write is done); a file
  // whose content differs has been changed by someone since.
  std::string sha256;
  // Where the file that was there before is kept ("" when there was none, or
  // when the tool never replaced it).
  std::string original;
  // The kept original's digest as it was kept (a link's: of its target):
  // only that is ever put back. "" in records made before it was kept.
  std::string originalSha256;
  // The file's device, inode, size and change times when sha256 was taken:
  // while they are the same, so is its content, and it need not be read
  // again. "" when not known.
  std::string stamp;
};

struct FolderEntry {
  std::string path;
  bool existedBefore = false;
  // The entries at its top level before the tool first wrote into it; only
  // ever those the tool itself adds later are taken away.
  std::vector<std::string> heldBefore;
  // "engine-data", "registry-data", "config" or "" for an ordinary folder.
  std::string role;
  // Its permission bits before (0 when it was not there): the engine
  // changes those of its data root.
  unsigned mode = 0;
};

struct Program {
  std::string name;
  std::string path;
  std::string version;
};

// The audit log's last line as the tool wrote it: its digest and how many
// lines the log held then. Lines removed from the log's end leave no break
// in the chain; only this, kept apart from the log, shows they are gone.
struct AuditHead {
  std::string sha256;
  std::uint64_t lines = 0;
};

struct HostRecord {
  int format = kFormat;
  std::string toolVersion;
  std::string updated;  // RFC 3339, UTC
  std::vector<FileEntry> files;
  std::vector<FolderEntry> folders;
  std::vector<std::string> units;
  bool profileBlock = false;  // the export block the tool added to the profile
  std::string cronLine;       // the line the tool added to root's crontab
  std::vector<Program> programs;
  std::vector<std::string> packages;  // installed by the tool, not there before
  // The offline bundle the last install came from: its manifest's digest,
  // or its folder when it has no manifest; "" after an online install.
  std::string bundle;
  std::optional<AuditHead> auditHead;

  FileEntry* findFile(const std::string& path);
  FolderEntry* findFolder(const std::string& path);
  const Program* findProgram(const std::string& name) const;
  // True when nothing at all is recorded.
  bool empty() const;
};

std::string Encode(const HostRecord& record);
// "host record is damaged: ...", or "... was written by a newer korvanta".
[[nodiscard]] Result<HostRecord> Decode(const std::string& text);

// The record at path, or nothing when there is none. A folder, FIFO or
// other non-regular file there, unreadable or damaged content, or a newer
// format is an error naming the path; so is a record that anyone but this
// user (root) owns or could have written, or that lies in a folder others
// may write.
[[nodiscard]] Result<std::optional<HostRecord>> Load(const std::string& path);

// Writes the record (mode 0600, its folder made 0700), stamped with the time.
[[nodiscard]] Status Save(const std::string& path, HostRecord record);

}  // namespace kv::record

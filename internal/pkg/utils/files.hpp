// Reading and writing the host's files safely: every write goes through a
// temporary file in the same folder, flushed and renamed into place; every
// read of a file that must be regular refuses folders, FIFOs and devices by
// name before it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/pkg/errors/errors.hpp"

namespace kv::utils {

// Writes data to path through a temporary file in the same folder, flushed
// and renamed into place (the folder flushed too), with the given mode (set before the rename). With
// keepMode, an existing target's mode wins. A crash leaves either the old or
// the new file, never half of one.
[[nodiscard]] Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode,
                                     bool keepMode = false);

// Flushes the folder that holds path, so that a rename into it survives a
// power cut (the new name is on disk, not only the new file).
[[nodiscard]] Status SyncFolderOf(const std::string& path);

// Copies src to dst atomically as above (binaries are replaced even while a
// copy of them runs). src must be a regular file. With expectedSha256 (lower-
// case hex), the bytes are hashed as they are copied, and dst is left as it
// was unless they hash to it: what was read once is what was checked.
[[nodiscard]] Status CopyFileAtomic(const std::string& src, const std::string& dst, unsigned mode,
                                    std::string_view expectedSha256 = {});

// Reads a whole file.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// Fails, naming the path, unless it is a regular file (links followed); a
// FIFO is checked without blocking.
[[nodiscard]] Status RequireRegularFile(const std::string& path);

// Reads a file that must be a regular file of at most maxBytes: a folder,
// FIFO or device is refused by name (a FIFO never blocks the read), and so is
// a larger file, before its bytes are read.
[[nodiscard]] Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes);

// Why what is at path cannot be believed as this user (root) wrote it: it is
// not a regular file of this user's (a link is not followed), or anyone else
// may write it or the folder it is in, so could have put other content or
// another file there. "" when only this user could have written it.
[[nodiscard]] std::string OthersMayHaveWritten(const std::string& path);

// What a folder holds, without following links or crossing into another
// file system: the bytes of its regular files and how many entries there
// are below it. Entries that cannot be read are passed over.
struct FolderContent {
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
};
[[nodiscard]] FolderContent ReadFolderContent(const std::string& dir);

}  // namespace kv::utils

// The audit log: one JSON object a line, appended and never rewritten. Every
// line carries the SHA-256 of the line before it ("prev"; empty for the very
// first line), so a line removed or edited anywhere breaks the chain at the
// next one; lines removed from the end are found against the head the host
// record keeps. The log rotates by size into numbered files (path.1 oldest) that
// are never deleted, and the chain runs on across them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/pkg/errors/errors.hpp"

namespace kv::audit {

using Line = nlohmann::ordered_json;

inline constexpr std::size_t kRotateBytes = 10u << 20;

// How much of the log's end a reading of its last operations goes through at
// most: thousands of operations, read in moments, whatever the log's size or
// whatever a crash left at its end.
inline constexpr std::uint64_t kRecentBudget = 64u << 20;

// A line as written: its digest (the log's head, which the next line names)
// and the digest it names of the line before it ("" for the first line).
struct Appended {
  std::string sha256;
  std::string prev;
};

// Appends `line` with its "prev" filled in, on a line of its own even after
// a line a crash cut short. The folder is made 0750 and the file 0640.
// Concurrent writers are serialised by a lock on the file.
[[nodiscard]] Result<Appended> Append(const std::string& path, Line line, std::size_t rotateBytes = kRotateBytes);

// The log's files in write order: the rotated ones (path.1, path.2, ...;
// other names beside them are not the tool's and are left out), then path.
std::vector<std::string> Files(const std::string& path);

// How many lines the log holds.
[[nodiscard]] Result<std::uint64_t> CountLines(const std::string& path);

struct Broken {
  std::string file;
  std::uint64_t line = 0;    // 1-based within file; 0 when read from the end
  std::uint64_t offset = 0;  // the line's first byte in file
  std::string reason;
  std::string text;  // the line as found (cut to its start when long)
};

// The log's last line as the tool last wrote it, as the host record keeps it.
struct Head {
  std::string sha256;
  std::uint64_t lines = 0;
};

// The first place where the chain does not hold, or nothing when it does
// (an absent log holds). With the head the tool last wrote, a log that no
// longer holds that line, or fewer lines than then, lost its end.
[[nodiscard]] Result<std::optional<Broken>> Verify(const std::string& path,
                                                   const std::optional<Head>& head = std::nullopt);

// The command line with secrets blanked: values of options and NAME=value
// words whose name speaks of a secret (utils::NamesSecret), and the
// password part of credentials in URLs.
std::string RedactCommandLine(const std::vector<std::string>& args);

// Whether a line could be appended now (the folder or file writable, space
// left); the reason when not.
std::optional<std::string> WriteProblem(const std::string& path);

// One operation: its start line with what its end line told.
struct Operation {
  Line start;
  Line end;  // null for one that never ended (killed)
};

// The operations of the lines in order, paired by id.
std::vector<Operation> PairOperations(const std::vector<Line>& lines);

enum class Take { Yes, No, Stop };

struct Recent {
  std::vector<Operation> operations;  // oldest first
  std::vector<Broken> damaged;        // lines that are not audit lines, newest first
  bool cut = false;                   // the budget ended the reading before the log's start
};

// The last `count` operations that `want` takes (all when it is empty),
// read from the log's end, newest file first, until `want` says stop or
// `budget` bytes were read. A line that is not an audit line is told in
// damaged and hides none of the others.
[[nodiscard]] Result<Recent> ReadRecent(const std::string& path, std::size_t count,
                                        const std::function<Take(const Operation&)>& want = {},
                                        std::uint64_t budget = kRecentBudget);

// One operation as `audit --json` and `report --json` tell it.
Line OperationJSON(const Operation& op);

}  // namespace kv::audit

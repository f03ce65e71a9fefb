// The audit log: one JSON object a line, appended and never rewritten. Every
// line carries the SHA-256 of the line before it ("prev"; empty for the very
// first line), so a line removed or edited anywhere breaks the chain at the
// next one. The log rotates by size into numbered files (path.1 oldest) that
// are never deleted, and the chain runs on across them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/pkg/errors/errors.hpp"

namespace kv::audit {

using Line = nlohmann::ordered_json;

inline constexpr std::size_t kRotateBytes = 10u << 20;

// Appends `line` with its "prev" filled in. The folder is made 0750 and the
// file 0640. Concurrent writers are serialised by a lock on the file.
[[nodiscard]] Status Append(const std::string& path, Line line, std::size_t rotateBytes = kRotateBytes);

// The log's files in write order: the rotated ones, then path itself.
std::vector<std::string> Files(const std::string& path);

// Every line of every file, in order. Lines that are not JSON are errors.
[[nodiscard]] Result<std::vector<Line>> ReadAll(const std::string& path);

struct Broken {
  std::string file;
  int line = 0;  // 1-based within file
  std::string reason;
  std::string text;  // the line as found
};

// The first place where the chain does not hold, or nothing when it does
// (an absent log holds).
[[nodiscard]] Result<std::optional<Broken>> Verify(const std::string& path);

// The command line with secrets blanked: values of options and NAME=value
// words whose name speaks of a password, token, secret, credential or key,
// and the password part of credentials in URLs.
std::string RedactCommandLine(const std::vector<std::string>& args);

// Whether a line could be appended now (the folder or file writable, space
// left); the reason when not.
std::optional<std::string> WriteProblem(const std::string& path);

// One operation: its start line with what its end line told.
struct Operation {
  Line start;
  Line end;  // null for one that never ended (killed)
};

// The operations of the log in order, paired by id.
std::vector<Operation> PairOperations(const std::vector<Line>& lines);

// One operation as `audit --json` and `report --json` tell it.
Line OperationJSON(const Operation& op);

}  // namespace kv::audit

// The two audit lines of a command that changes the host: one before it
// does anything, one when it ends however it ends (done, failed, or
// interrupted), sharing an operation id.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/audit/audit.hpp"
#include "internal/pkg/record/record.hpp"

namespace kv::cli {

class AuditTrail {
 public:
  // Writes the start line. A log that cannot be written is told once on
  // standard error; the command goes on.
  AuditTrail(std::string path, std::string hostId, const std::vector<std::string>& args);

  // Fields the operation adds to its end line (an install's bundle check).
  void Note(const audit::Line& fields) { noted_ = fields; }
  // The end line: "ok", or "failed" with the error line.
  void Finish(const std::string& error);
  // The end line of an interrupted command; exit 128 + signal.
  void Interrupted(int signal);

 private:
  void end(audit::Line line);
  void append(audit::Line line);

  std::string path_;
  std::string id_;
  std::chrono::steady_clock::time_point started_;
  std::optional<record::HostRecord> before_;
  std::string release_;  // the application's current release when it began
  audit::Line noted_ = audit::Line::object();
  bool finished_ = false;
  bool warned_ = false;
};

// A command the host lock turned away before it began (a scheduled backup,
// which no one watches): its start line and an end line "refused" with the
// error, so the log and the report show the run. The host record's audit
// head is left to catch up at the lock holder's next line: writing the record
// now could undo, or be undone by, the holder's own saves of it.
void AuditRefused(const std::string& path, const std::string& hostId, const std::vector<std::string>& args,
                  const std::string& error);

}  // namespace kv::cli

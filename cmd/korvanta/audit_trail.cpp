/*
 * Writes the start and end audit lines of a command and works out what changed between them. The
 * constructor takes a snapshot of the host record and the current release, then appends the start
 * line. Finish and Interrupted each build a result and hand it to end, which lets only the first
 * through and compares the snapshot with the state at that moment. Each line goes to the log first
 * and its head to the host record after. AuditRefused writes both lines at once and leaves the
 * record alone.
 */
#include "cmd/korvanta/audit_trail.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "cmd/korvanta/terminal.hpp"
#include "internal/pkg/utils/user.hpp"
#include "internal/pkg/utils/utc_time.hpp"
#include "internal/service/audit_head.hpp"
#include "internal/core/release_store.hpp"
#include "internal/service/footprint.hpp"
#include "kv_build_info.hpp"

namespace kv::cli {
namespace {

// getenv returns null for an unset variable, and a std::string must not be built from null.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Eight bytes become 16 hex digits. If getrandom fails or gives fewer bytes, the clock's count
// fills them instead, so a command still gets an id.
std::string operationId() {
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const auto now = std::chrono::system_clock::now().time_since_epoch().count();
    std::memcpy(bytes, &now, sizeof bytes);
  }
  std::string id;
  for (unsigned char b : bytes) id += fmt::format("{:02x}", b);
  return id;
}

// Who ran it: the user behind sudo when there is one.
audit::Line actor() {
  audit::Line a;
  const std::string sudoUser = env("SUDO_USER");
  a["user"] = utils::InvokingUser();
  a["uid"] = ::getuid();
  if (!sudoUser.empty()) a["sudo_uid"] = env("SUDO_UID");
  return a;
}

// The application's current release in the working folder, "" when none.
std::string currentRelease() {
  // A release list that cannot be read gives "" just as an empty one does, so it never stops the
  // command being audited.
  auto all = core::ListReleases();
  if (!all) return "";
  const auto current = core::CurrentRelease(*all);
  return current ? std::to_string(current->number) : "";
}

// A failed load and an absent record both become nullopt, which addChanges treats as a record with
// no programs and no files.
std::optional<record::HostRecord> currentRecord() {
  auto r = record::Load(service::kHostRecordPath);
  if (r && *r) return **r;
  return std::nullopt;
}

// Programs whose version changed, and files whose content the tool changed,
// between the record before the command and after it.
void addChanges(audit::Line& line, const std::optional<record::HostRecord>& before,
                const std::optional<record::HostRecord>& after) {
  line["changes"] = audit::Line::array();
  line["artifacts"] = audit::Line::array();
  std::map<std::string, std::string> from, to;
  if (before)
    for (const auto& p : before->programs) from[p.name] = p.version;
  if (after)
    for (const auto& p : after->programs) to[p.name] = p.version;
  // from[name] inserts "" for a program that was not there before, so a new one at version 2.0 is
  // listed as from "" to "2.0". The insertions do not disturb the next loop, which lists only
  // names missing from `to`.
  for (const auto& [name, version] : to)
    if (from[name] != version) line["changes"].push_back({{"component", name}, {"from", from[name]}, {"to", version}});
  for (const auto& [name, version] : from)
    if (!to.count(name)) line["changes"].push_back({{"component", name}, {"from", version}, {"to", ""}});
  // Only files of the later record are compared: a new or changed digest is listed, while a
  // removed file or one with an empty digest is not.
  std::map<std::string, std::string> digests;
  if (before)
    for (const auto& f : before->files) digests[f.path] = f.sha256;
  if (after)
    for (const auto& f : after->files)
      if (!f.sha256.empty() && digests[f.path] != f.sha256)
        line["artifacts"].push_back({{"path", f.path}, {"sha256", f.sha256}});
}

audit::Line startLine(const std::string& op, const std::string& hostId, const std::vector<std::string>& args) {
  audit::Line line;
  line["time"] = utils::FormatUTC(std::chrono::system_clock::now());
  line["op"] = op;
  line["phase"] = "start";
  line["actor"] = actor();
  line["host"] = hostId;
  line["version"] = KV_VERSION;
  line["command"] = audit::RedactCommandLine(args);
  return line;
}

}  // namespace

// The members are initialised in the order the class declares them, so the record and release are
// read before the body appends the start line, which itself updates the host record.
AuditTrail::AuditTrail(std::string path, std::string hostId, const std::vector<std::string>& args)
    : path_(std::move(path)),
      id_(operationId()),
      started_(std::chrono::steady_clock::now()),
      before_(currentRecord()),
      release_(currentRelease()) {
  append(startLine(id_, hostId, args));
}

void AuditRefused(const std::string& path, const std::string& hostId, const std::vector<std::string>& args,
                  const std::string& error) {
  // Made once and used for both lines, because the id is what ties an end to its start.
  const std::string op = operationId();
  audit::Line end;
  end["time"] = utils::FormatUTC(std::chrono::system_clock::now());
  end["op"] = op;
  end["phase"] = "end";
  end["result"] = "refused";
  end["error"] = error;
  end["exit"] = 1;
  end["duration_ms"] = 0;
  // Only the log: the host record belongs to the command holding the lock,
  // which may save a copy it read before this line.
  for (audit::Line line : {startLine(op, hostId, args), end}) {
    // Stops at the first failure, so an end line is not written when its start could not be.
    if (auto written = audit::Append(path, std::move(line)); !written) {
      PrintErr(fmt::format("Warning: could not write the audit log {}: {}\n", path, written.error().message()));
      return;
    }
  }
}

void AuditTrail::Finish(const std::string& error) {
  audit::Line line;
  line["result"] = error.empty() ? "ok" : "failed";
  if (!error.empty()) line["error"] = error;
  line["exit"] = error.empty() ? 0 : 1;
  end(std::move(line));
}

void AuditTrail::Interrupted(int signal) {
  audit::Line line;
  line["result"] = "interrupted";
  line["signal"] = signal;
  // SIGINT, which is 2, gives 130, the usual shell convention.
  line["exit"] = 128 + signal;
  end(std::move(line));
}

void AuditTrail::end(audit::Line result) {
  // Whichever of Finish and Interrupted comes first decides the result; a later call does nothing,
  // so an operation gets at most one end line.
  if (finished_) return;
  finished_ = true;
  audit::Line line;
  line["time"] = utils::FormatUTC(std::chrono::system_clock::now());
  line["op"] = id_;
  line["phase"] = "end";
  // The order settles clashes: noted fields replace result fields of the same name, and the
  // duration, changes and artifacts set afterwards replace both.
  for (auto& [key, value] : result.items()) line[key] = value;
  for (const auto& [key, value] : noted_.items()) line[key] = value;
  line["duration_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
  // The record is read from disk again here, so the operation must have saved its own record
  // before Finish for its changes to appear.
  addChanges(line, before_, currentRecord());
  // A deploy or a rollback says which release it went from and to.
  if (const std::string now = currentRelease(); now != release_) {
    line["changes"].push_back({{"component", "application release"}, {"from", release_}, {"to", now}});
  }
  append(std::move(line));
}

void AuditTrail::append(audit::Line line) {
  auto written = audit::Append(path_, std::move(line));
  std::string problem;
  if (!written) {
    problem = fmt::format("could not write the audit log {}: {}", path_, written.error().message());
  } else if (auto kept = service::KeepAuditHead(service::kHostRecordPath, path_, *written); !kept) {
    // Kept in the host record too, so that lines cut from the log's end
    // are found by `audit verify`.
    problem = "could not keep the audit log's last line in the host record: " + kept.error().message();
  }
  // A trail appends twice, and the same cause would often fail both times, so only the first
  // problem is told.
  if (!problem.empty() && !warned_) {
    warned_ = true;
    PrintErr("Warning: " + problem + "; the command goes on\n");
  }
}

}  // namespace kv::cli

/*
 * Shows the audit log in two ways: the recent operations as a table or JSON, and a verdict on
 * whether the whole log is intact. The list comes from audit::ReadRecent through a time filter,
 * with notes about damaged lines printed before the result. The verdict compares the log with the
 * last line kept in the host record. Both entry points return the process exit code, 0 or 1.
 */
#include "cmd/korvanta/audit_command.hpp"

#include <cstdio>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "cmd/korvanta/terminal.hpp"
#include "internal/pkg/record/record.hpp"
#include "internal/pkg/utils/utc_time.hpp"
#include "internal/service/footprint.hpp"

namespace kv::cli {
namespace {

using audit::Operation;

// The limit AuditList gives ReadRecent for the operations of one listing.
constexpr std::size_t kShown = 50;

// A value that is not an object, a missing key and a field that is not a string all give "", so
// the table can be built from incomplete lines without a JSON exception.
std::string text(const audit::Line& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

// Counts bytes, and needs a width of at least 3 because the subtraction is unsigned. A 40-byte
// command in a 34-wide column keeps its first 31 bytes and gets "...".
std::string fit(const std::string& s, std::size_t width) {
  if (s.size() <= width) return s;
  return s.substr(0, width - 3) + "...";
}

// What was run, without the program name and the tool's own flags in front
// of the command ("--progress screen install --offline" is "install
// --offline"), so the column shows the command.
std::string commandWords(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  std::size_t i = words.empty() ? 0 : 1;
  while (i < words.size() && words[i].rfind("-", 0) == 0) {
    // These two flags take their value from the next word, so two words are skipped. Written as
    // `--config=x` the flag is a single word and only that one is skipped.
    if (words[i] == "--progress" || words[i] == "--config") ++i;
    ++i;
  }
  std::string out;
  for (; i < words.size(); ++i) out += (out.empty() ? "" : " ") + words[i];
  return out;
}

// Falls back from the user name to the number, as in "uid 1000", and then to "?".
std::string actorOf(const audit::Line& start) {
  if (!start.contains("actor") || !start["actor"].is_object()) return "?";
  const std::string user = text(start["actor"], "user");
  if (!user.empty()) return user;
  return start["actor"].contains("uid") ? "uid " + start["actor"]["uid"].dump() : "?";
}

// An operation without an end line has a null `end` and shows "-". With 125000 ms, secs is 125 and
// the result is "2m05s"; under a minute, 4200 ms gives "4.2s".
std::string duration(const audit::Line& end) {
  if (!end.is_object() || !end.contains("duration_ms")) return "-";
  const double secs = end["duration_ms"].get<double>() / 1000.0;
  if (secs < 60) return fmt::format("{:.1f}s", secs);
  return fmt::format("{}m{:02}s", static_cast<int>(secs) / 60, static_cast<int>(secs) % 60);
}

}  // namespace

std::string OperationsTable(const std::vector<Operation>& ops) {
  // 16 + 8 + 34 + 11 + 7 and the spaces between: 80 columns.
  std::string out = fmt::format("{:<16} {:<8} {:<34} {:<11} {:>7}\n", "TIME (UTC)", "ACTOR", "COMMAND", "RESULT",
                                "TOOK");
  for (const auto& op : ops) {
    std::string when = text(op.start, "time");
    // Keeps the date and the hour and minute, dropping the separator at index 10:
    // "2024-05-06T07:08:09Z" becomes "2024-05-06 07:08". A shorter text is shown as it is, since
    // substr(11, 5) would throw on one of fewer than 11 characters.
    if (when.size() >= 16) when = when.substr(0, 10) + " " + when.substr(11, 5);
    const std::string result = op.end.is_null() ? "unfinished" : text(op.end, "result");
    out += fmt::format("{:<16} {:<8} {:<34} {:<11} {:>7}\n", when, fit(actorOf(op.start), 8),
                       fit(commandWords(text(op.start, "command")), 34), fit(result, 11), duration(op.end));
  }
  return out;
}

namespace {

// Lines that are not audit lines are named, and hide none of the others.
void tellDamaged(const audit::Recent& recent) {
  if (!recent.damaged.empty()) {
    const auto& last = recent.damaged.front();
    PrintErr(
        fmt::format("Warning: {} line(s) of the audit log are not audit lines (the last in {} at byte {}); "
                    "`korvanta audit verify` checks the whole log\n",
                    recent.damaged.size(), last.file, last.offset));
  }
  // The budget is in bytes; shifting right by 20 divides it by 1048576 to give MiB.
  if (recent.cut)
    PrintErr(fmt::format("Note: only the last {} MiB of the audit log were read\n", audit::kRecentBudget >> 20));
}

}  // namespace

int AuditList(const Flags& flags) {
  std::string from;
  if (!flags.since.empty()) {
    auto since = utils::ParseUTC(flags.since);
    if (!since) {
      PrintError("--since: " + since.error().message());
      return 1;
    }
    // Parsed and formatted again so that it has the form FormatUTC gives the log's own times; the
    // filter below compares the two as plain strings.
    from = utils::FormatUTC(*since);
  }
  // Without --since everything is taken. With it, an operation whose start has no time reads as ""
  // and is left out.
  const auto want = [&](const Operation& op) {
    return from.empty() || text(op.start, "time") >= from ? audit::Take::Yes : audit::Take::No;
  };
  auto recent = audit::ReadRecent(service::kAuditLogPath, kShown, want);
  if (!recent) {
    PrintError("Failed to read the audit log: " + recent.error().message());
    return 1;
  }
  tellDamaged(*recent);
  const auto& ops = recent->operations;
  if (flags.json) {
    audit::Line doc = {{"log", service::kAuditLogPath}, {"operations", audit::Line::array()}};
    for (const auto& op : ops) doc["operations"].push_back(audit::OperationJSON(op));
    PrintJSON(doc);
    return 0;
  }
  PrintOut(OperationsTable(ops));
  return 0;
}

int AuditVerify() {
  std::optional<audit::Head> head;
  auto record = record::Load(service::kHostRecordPath);
  if (!record) {
    PrintError("Failed to read the host record, which keeps the log's last line: " + record.error().message());
    return 1;
  }
  // A load can succeed and still hold no record, or a record without a head. `head` then stays
  // empty and Verify gets no expected last line to compare with.
  if (*record && (*record)->auditHead) head = audit::Head{(*record)->auditHead->sha256, (*record)->auditHead->lines};
  auto broken = audit::Verify(service::kAuditLogPath, head);
  if (!broken) {
    PrintError("Failed to verify the audit log: " + broken.error().message());
    return 1;
  }
  // Two layers: the outer result says whether the check could be run, the inner optional holds the
  // first break reported, if there is one.
  if (*broken) {
    const auto& b = **broken;
    PrintError(fmt::format("the audit log is broken at {} line {}: {}", b.file, b.line, b.reason));
    if (!b.text.empty()) PrintErr("  " + b.text + "\n");
    return 1;
  }
  PrintOut(fmt::format("the audit log is whole ({} file(s))\n", audit::Files(service::kAuditLogPath).size()));
  return 0;
}

}  // namespace kv::cli

#include "cmd/korvanta/audit_command.hpp"

#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "cmd/korvanta/terminal.hpp"
#include "internal/pkg/utils/utc_time.hpp"
#include "internal/service/footprint.hpp"

namespace kv::cli {
namespace {

using audit::Operation;

constexpr std::size_t kShown = 50;

std::string text(const audit::Line& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

std::string fit(const std::string& s, std::size_t width) {
  if (s.size() <= width) return s;
  return s.substr(0, width - 3) + "...";
}

std::string duration(const audit::Line& end) {
  if (!end.is_object() || !end.contains("duration_ms")) return "-";
  const double secs = end["duration_ms"].get<double>() / 1000.0;
  if (secs < 60) return fmt::format("{:.1f}s", secs);
  return fmt::format("{}m{:02}s", static_cast<int>(secs) / 60, static_cast<int>(secs) % 60);
}

}  // namespace

std::string OperationsTable(const std::vector<Operation>& ops) {
  std::string out = fmt::format("{:<16} {:<10} {:<30} {:<11} {:>8}\n", "TIME (UTC)", "ACTOR", "COMMAND", "RESULT",
                                "DURATION");
  for (const auto& op : ops) {
    std::string when = text(op.start, "time");
    if (when.size() >= 16) when = when.substr(0, 10) + " " + when.substr(11, 5);
    const std::string who = op.start.contains("actor") ? text(op.start["actor"], "user") : "";
    const std::string result = op.end.is_null() ? "unfinished" : text(op.end, "result");
    out += fmt::format("{:<16} {:<10} {:<30} {:<11} {:>8}\n", when, fit(who.empty() ? "?" : who, 10),
                       fit(text(op.start, "command"), 30), fit(result, 11), duration(op.end));
  }
  return out;
}

int AuditList(const Flags& flags) {
  auto lines = audit::ReadAll(service::kAuditLogPath);
  if (!lines) {
    PrintError("Failed to read the audit log: " + lines.error().message());
    return 1;
  }
  std::vector<Operation> ops = audit::PairOperations(*lines);
  if (!flags.since.empty()) {
    auto since = utils::ParseUTC(flags.since);
    if (!since) {
      PrintError("--since: " + since.error().message());
      return 1;
    }
    const std::string from = utils::FormatUTC(*since);
    std::erase_if(ops, [&](const Operation& op) { return text(op.start, "time") < from; });
  }
  if (ops.size() > kShown) ops.erase(ops.begin(), ops.end() - kShown);
  if (flags.json) {
    audit::Line doc = {{"log", service::kAuditLogPath}, {"operations", audit::Line::array()}};
    for (const auto& op : ops) doc["operations"].push_back(audit::OperationJSON(op));
    PrintJSON(doc);
    return 0;
  }
  std::fputs(OperationsTable(ops).c_str(), stdout);
  return 0;
}

int AuditVerify() {
  auto broken = audit::Verify(service::kAuditLogPath);
  if (!broken) {
    PrintError("Failed to verify the audit log: " + broken.error().message());
    return 1;
  }
  if (*broken) {
    const auto& b = **broken;
    PrintError(fmt::format("the audit log is broken at {} line {}: {}", b.file, b.line, b.reason));
    std::fprintf(stderr, "  %s\n", b.text.c_str());
    return 1;
  }
  std::printf("the audit log is whole (%zu file(s))\n", audit::Files(service::kAuditLogPath).size());
  return 0;
}

}  // namespace kv::cli

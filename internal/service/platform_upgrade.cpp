/*
 * Decides for one program whether an install keeps, upgrades, downgrades or refuses it, and swaps
 * a program file with a way back. The decision works through the callbacks in ComponentSteps and
 * compares versions part by part. The change record is filled in as it goes, with the action set
 * to "failed" before a step that may return early, so a caller can report it after an error too.
 */
#include "internal/service/platform_upgrade.hpp"

#include <filesystem>
#include <sstream>

#include <fmt/format.h>

namespace kv::service {
namespace fs = std::filesystem;

namespace {

// "v28.0.10" gives "28", "0", "10"; empty text gives no parts at all.
std::vector<std::string> parts(std::string v) {
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.erase(0, 1);
  std::vector<std::string> out;
  std::stringstream in(v);
  for (std::string part; std::getline(in, part, '.');) out.push_back(part);
  return out;
}

// string::compare promises only the sign of its result, while callers here are promised -1, 0 or
// 1.
int sign(int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }

// "10" against "9" as numbers; "1-rc1" is earlier than "1", and suffixes are
// compared as text.
int comparePart(const std::string& a, const std::string& b) {
  // A part that is all digits gives npos, cut to its size so that the suffix is empty; "1-rc1"
  // gives 1.
  const auto na = std::min(a.find_first_not_of("0123456789"), a.size());
  const auto nb = std::min(b.find_first_not_of("0123456789"), b.size());
  std::string x = a.substr(0, na), y = b.substr(0, nb);
  // Without leading zeros the longer number is the larger, so digits of any length compare without
  // overflow: "010" becomes "10" and beats "9" by length. "0" becomes empty.
  x.erase(0, std::min(x.find_first_not_of('0'), x.size()));
  y.erase(0, std::min(y.find_first_not_of('0'), y.size()));
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  if (int c = sign(x.compare(y)); c != 0) return c;
  const std::string sa = a.substr(na), sb = b.substr(nb);
  if (sa == sb) return 0;
  if (sa.empty()) return 1;
  if (sb.empty()) return -1;
  return sign(sa.compare(sb));
}

}  // namespace

int CompareVersions(const std::string& a, const std::string& b) {
  const auto x = parts(a), y = parts(b);
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    // A missing part counts as "0", so "1.2" equals "1.2.0" and is later than "1.2.0-rc1".
    const std::string p = i < x.size() ? x[i] : "0", q = i < y.size() ? y[i] : "0";
    if (int c = comparePart(p, q); c != 0) return c;
  }
  return 0;
}

// No changes give an empty array, not null.
nlohmann::ordered_json ComponentChangesJSON(const std::vector<ComponentChange>& changes) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& c : changes) {
    out.push_back({{"component", c.component}, {"from", c.from}, {"to", c.to}, {"action", c.action}});
  }
  return out;
}

Status InstallComponent(const ComponentSteps& c, bool offline, bool allowDowngrade, logger::Logger& log,
                        ComponentChange& change) {
  // The callback is optional. When it gives a version, neither copy is asked for its own, but
  // install still runs.
  if (const auto same = c.unchanged ? c.unchanged() : std::nullopt) {
    change = {.component = c.name, .from = *same, .to = *same, .action = "failed"};
    KV_TRY(c.install());
    change.action = "unchanged";
    return {};
  }
  change = {.component = c.name, .from = c.installed()};
  // The version is asked again after the install, replacing any offered one in change.to.
  const auto same = [&]() -> Status {
    change.action = "failed";
    KV_TRY(c.install());
    change.to = c.installed();
    change.action = change.from.empty() ? "installed" : "unchanged";
    return {};
  };
  // Nothing there, or one the tool did not put there: the install as before.
  if (change.from.empty() || !c.ours) return same();
  change.action = "failed";
  KV_ASSIGN_OR_RETURN(change.to, c.offered());
  if (change.to.empty()) {
    log.Warn(fmt::format("The {} to install does not say its version: the installed {} is kept", c.name, change.from));
    return same();
  }
  // Above zero means the offered version is newer.
  const int order = CompareVersions(change.to, change.from);
  if (order == 0) return same();
  if (order < 0 && !allowDowngrade) {
    change.action = "refused";
    return failf(
        "%s %s is installed and %s %s, an older version: nothing was changed (install --allow-downgrade "
        "installs it anyway)",
        c.name, change.from, offline ? "the bundle holds" : "the mirror has", change.to);
  }
  // On failure change.to keeps the version that was tried.
  KV_TRY(c.upgrade(change.from, change.to));
  change.action = order > 0 ? "upgraded" : "downgraded";
  return {};
}

Status ReplaceProgram(const core::ProgramInstaller& programs, const std::string& source, const std::string& dest,
                      const std::string& keepDir, const std::function<Status()>& check, const ComponentChange& change) {
  // For "/usr/local/bin/jq" and a keepDir ending in "/jq", the copy ends in "/jq/jq".
  const std::string kept = keepDir + "/" + fs::path(dest).filename().string();
  // A copy an interrupted upgrade kept is the previous program; the one at
  // dest may be the new one it left.
  if (!fs::exists(kept)) {
    KV_TRY(core::MakeDirs(keepDir, 0700));
    KV_TRY_WRAP(programs.Place(dest, kept), "failed to keep the previous " + change.component);
  }
  Status s = programs.Place(source, dest);
  if (s) s = check();
  std::error_code ec;
  const auto discardKept = [&] {
    fs::remove_all(keepDir, ec);
    fs::remove(fs::path(keepDir).parent_path(), ec);  // only when empty
  };
  if (s) {
    discardKept();
    return {};
  }
  // The check runs again because it may do more than look: the registry's restarts the service,
  // which puts the old program back in use.
  Status back = programs.Place(kept, dest);
  if (back) back = check();
  // The kept copy stays on this path, as it may be the only working one left.
  if (!back) {
    return failf("%s %s does not work: %s; bringing %s %s back failed too: %s (it is kept in %s)", change.component,
                 change.to, s.error().message(), change.component, change.from, back.error().message(), kept);
  }
  // A successful return to the old program still fails the upgrade.
  discardKept();
  return failf("%s %s does not work: %s; %s %s is back", change.component, change.to, s.error().message(),
               change.component, change.from);
}

}  // namespace kv::service

// An install over an installed platform: each program's installed version
// against the one the bundle (or the mirror) holds. A program of the same
// version is left as it is, one of another version replaced with the previous
// kept until the new one works, and an older one refused unless asked for.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/core/program.hpp"
#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/logger/logger.hpp"

namespace kv::service {

// Where the previous program of an upgrade is kept until the new one works.
inline constexpr const char* kPreviousFolder = "/var/lib/korvanta/previous";

// -1, 0 or 1: dotted numbers compared as numbers ("28.0.10" > "28.0.9"), a
// leading "v" ignored, any other text compared as text.
int CompareVersions(const std::string& a, const std::string& b);

// One platform program as an install found it and left it.
struct ComponentChange {
  std::string component;
  std::string from;  // "" when none was installed
  std::string to;    // "" when it cannot be told
  // "installed", "upgraded", "downgraded", "unchanged"; "refused" (an older
  // version not allowed) or "failed" (the previous version still runs).
  std::string action;
};
nlohmann::ordered_json ComponentChangesJSON(const std::vector<ComponentChange>& changes);

// How an install finds one program and moves it.
struct ComponentSteps {
  std::string name;
  // Whether an installed copy is the tool's own: another one is never replaced.
  bool ours = false;
  // The installed version, "" when none is installed or it does not say.
  std::function<std::string()> installed;
  // The version the bundle or the mirror holds, fetching it when needed.
  std::function<Result<std::string>()> offered;
  // The install as it was: a fresh one, or the same version checked.
  std::function<Status()> install;
  std::function<Status(const std::string& from, const std::string& to)> upgrade;
  // The version, when the installed copy is known to be the very file on
  // offer without running either (an install again with nothing to do).
  std::function<std::optional<std::string>()> unchanged;
};

// Installs, keeps, upgrades or (allowed) downgrades the program; a downgrade
// not allowed fails before anything is changed. `change` says what it did,
// or tried, either way.
[[nodiscard]] Status InstallComponent(const ComponentSteps& c, bool offline, bool allowDowngrade, logger::Logger& log,
                                      ComponentChange& change);

// Replaces the program at dest by source, keeping the one there in keepDir
// until `check` passes; when it does not, the kept program comes back and
// `check` runs again. The error says which version runs.
[[nodiscard]] Status ReplaceProgram(const core::ProgramInstaller& programs, const std::string& source,
                                    const std::string& dest, const std::string& keepDir,
                                    const std::function<Status()>& check, const ComponentChange& change);

}  // namespace kv::service

// The rules a loaded configuration must meet (validateConfig in config.hpp),
// and the one rule Load applies before defaults are filled.
#pragma once

#include "internal/pkg/errors/errors.hpp"

namespace kv::config {

// registry.port as the file gives it. Defaults replace a port of 0, which
// they take for an absent key, so Load checks a given 0 here; the message is
// that of any port out of range.
[[nodiscard]] Status validateGivenRegistryPort(long long port);

}  // namespace kv::config

#include <functional>
#include <string>
#include <vector>

namespace kv::config {

struct Config;

// What the folders the tool installs into, keeps data in or writes
// configuration to must be, since an uninstall takes out of them what the
// tool put there: absolute; not the root, a top-level folder or a system
// folder; not the working folder or one of its parents; and a data folder
// shares nothing with another configured folder. `resolve` gives a path with
// its symbolic links followed as far as it exists (a link to /etc is /etc).
// One sentence per problem, naming the key; none when all hold.
std::vector<std::string> FolderProblems(const Config& config, const std::string& workDir,
                                        const std::function<std::string(const std::string&)>& resolve);

// Why the tool may never remove or empty the folder at path, however it is
// written ("/var/lib/", "/usr/local/../local"): not absolute, the root, a
// top-level folder, or (with systemFolders) a folder the system's packages
// own. "" when it may. The configured folders and every folder an uninstall
// is told to take are held to this one rule.
std::string ProtectedFolder(const std::string& path, bool systemFolders = true);

// `resolve` for the real file system.
std::string ResolveExisting(const std::string& path);

}  // namespace kv::config

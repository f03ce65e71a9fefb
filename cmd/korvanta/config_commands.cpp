/*
 * Settles which configuration file a run uses and turns it into a record or a list of problems.
 * The --config value goes through fileToRead, which gives a checked path, the default path, or
 * nothing when the default file is missing. LoadConfiguration answers nothing by writing the
 * default file and loading it, while ReadConfiguration and ConfigView fill a record in memory and
 * ConfigValidate reports that the defaults apply. The two commands print a failure and return
 * status 1.
 */
#include "cmd/korvanta/config_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <optional>

#include "cmd/korvanta/terminal.hpp"

namespace kv::cli {
namespace {

// A file named on the command line is the operator's: never created here.
Status checkGivenFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return failf("config file %s not found: check the --config path (only %s is created with defaults)", path,
                   kDefaultConfigPath);
    }
    return failf("config file %s cannot be read: %s", path, errnoText(errno));
  }
  if (S_ISDIR(st.st_mode)) return failf("config file %s is a folder: give --config the YAML file itself", path);
  if (::access(path.c_str(), R_OK) != 0) return failf("config file %s cannot be read: %s", path, errnoText(errno));
  return {};
}

// The file the read-only commands read, or nothing while the default file
// has not been written: then the defaults apply as they are.
Result<std::optional<std::string>> fileToRead(const std::string& flagPath) {
  if (!flagPath.empty()) {
    KV_TRY(checkGivenFile(flagPath));
    return flagPath;
  }
  struct stat st {};
  // Only ENOENT counts as a missing file. When stat fails for another reason, such as a folder
  // that may not be searched, the path is still returned, so the defaults do not silently stand in
  // for a file that may exist.
  if (::stat(kDefaultConfigPath, &st) != 0 && errno == ENOENT) return std::nullopt;
  return std::string(kDefaultConfigPath);
}

Result<config::Config> load(const std::string& path) {
  auto cfg = config::Load(path);
  if (!cfg) return failWrap("failed to load config " + path, cfg.error());
  return cfg;
}

Result<config::Config> defaults() {
  config::Config c;
  config::setDefaultConfig(c);
  return c;
}

// What the read-only commands show: the file's record, or the defaults.
Result<config::Config> effective(const std::string& flagPath) {
  KV_ASSIGN_OR_RETURN(auto file, fileToRead(flagPath));
  return file ? load(*file) : defaults();
}

}  // namespace

Result<config::Config> LoadConfiguration(const std::string& flagPath) {
  KV_ASSIGN_OR_RETURN(auto file, fileToRead(flagPath));
  if (!file) {
    KV_TRY_WRAP(config::GenerateDefaultConfig(kDefaultConfigPath),
                std::string("failed to write the default config ") + kDefaultConfigPath);
    // The file just written is read back below, so a first run takes its settings by the same
    // route as later ones.
    file = kDefaultConfigPath;
  }
  return load(*file);
}

Result<config::Config> ReadConfiguration(const std::string& flagPath) { return effective(flagPath); }

int ConfigView(const std::string& flagPath) {
  auto shown = effective(flagPath);
  if (!shown) {
    PrintError(shown.error().message());
    return 1;
  }
  PrintOut(config::MaskedYAML(*shown));
  return 0;
}

int ConfigValidate(const std::string& flagPath) {
  auto file = fileToRead(flagPath);
  if (!file) {
    PrintError(file.error().message());
    return 1;
  }
  // The outer result holds a value by now; this tests the optional inside it.
  if (!*file) {
    PrintOut(fmt::format("configuration is valid ({} does not exist yet: the defaults apply)\n", kDefaultConfigPath));
    return 0;
  }
  const auto problems = config::Problems(**file);
  for (const Error& problem : problems) PrintErr(fmt::format("{}: {}\n", **file, problem.message()));
  if (!problems.empty()) return 1;
  PrintOut("configuration is valid\n");
  return 0;
}

}  // namespace kv::cli

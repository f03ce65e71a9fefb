// The command tree: every command with its texts and flags, built as CLI11
// apps. Parsing, help pages, completion scripts and the manual page all walk
// this one tree, so none of them keeps a list of its own.
#pragma once

#include <CLI/CLI.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kv::cli {

// The tool's own flags, set by the parse.
struct Flags {
  bool verbose = false;
  std::string configPath;  // empty: the default path
  bool offline = false;
  bool version = false;
  bool dryRun = false;     // install: check and print the plan, change nothing
  bool json = false;       // install, report: one JSON document on standard output
  bool check = false;      // report: exit 1 when a validation check fails
  bool yes = false;        // uninstall: no confirmation question
  std::string progress;    // auto, screen, plain or quiet; empty: auto
  bool quiet = false;      // --progress quiet
  bool noColor = false;    // --no-color: no colour on any stream
  std::string arch;        // bundle create: x86_64 or aarch64; empty: the build's
  std::string output;      // bundle create: the folder; empty: the current one
  bool force = false;      // install: overwrite packages' files; uninstall: also changed files, past a damaged record
  std::string since;       // audit: only operations from this time on
  bool scheduled = false;  // backup create: taken by the schedule
  std::string service;     // backup create, verify, restore, app reload: only this database service
  int toRelease = 0;       // app rollback --to; 0: the one before the current
  bool restoreDb = false;  // app rollback --restore-db
  bool noBackup = false;   // app deploy --no-backup
  std::string key;         // bundle sign, bundle create --sign: the private key
  std::vector<std::string> keys;  // bundle verify: trusted public keys
  std::string verify;             // install: the bundle verify mode; empty: the configuration's
  bool allowDowngrade = false;    // install: an older platform program may replace a newer one
  bool removeVolumes = false;     // uninstall: the engine's named volumes go too
};

// One command as help and completion show it.
struct CommandInfo {
  std::vector<std::string> path;  // {"app", "start"}; {} is the root
  std::string use;                // "start [service...]"
  std::string shortText;
  std::string longText;
  bool takesArgs = false;            // positional words after the command
  bool hidden = false;               // left out of help and completion
  std::vector<std::string> choices;  // what its words may be, for completion
  bool passThrough = false;          // every word after it is handed on unparsed
};

struct Tree {
  CLI::App root;
  Flags flags;
  // The positional words of the command that ran (its service names, ...).
  std::vector<std::string> words;
  std::map<const CLI::App*, CommandInfo> info;

  // The command at path, or nullptr.
  CLI::App* find(const std::vector<std::string>& path);
  const CommandInfo& infoOf(const CLI::App* app) const { return info.at(app); }
  // The deepest command the last parse selected.
  CLI::App* selected();
};

// Every command of the tool, root first.
std::vector<CommandInfo> Catalogue(const std::string& programName);

// The tree for the program name, with the global flags on the root and
// subcommands registered alphabetically, the order help lists them in.
std::unique_ptr<Tree> BuildTree(const std::string& programName);

// "korvanta app start"
std::string CommandPath(const CLI::App* app);
// The subcommands shown in help and completion, alphabetically.
std::vector<const CLI::App*> VisibleSubcommands(const CLI::App* app);
// The flags a command takes itself, help flag included; for the root, the
// global ones left out.
std::vector<const CLI::Option*> OwnFlags(const CLI::App* app);
// The root's flags that every command takes (-v, --config).
std::vector<const CLI::Option*> GlobalFlags(const CLI::App* app);
// Whether the flag takes a value ("--config FILE").
bool TakesValue(const CLI::Option* flag);
// "-v, --verbose", "--config FILE"
std::string FlagNames(const CLI::Option* flag);

}  // namespace kv::cli

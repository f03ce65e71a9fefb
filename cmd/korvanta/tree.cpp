/*
 * Turns a flat catalogue of commands into the CLI11 tree that parses the arguments, and answers
 * questions about that tree. BuildTree sorts the catalogue, sets up the root and then adds one
 * subcommand per entry, binding its options to the shared flags and words of the Tree; a parse
 * then fills those in. The catalogue entry of each command is kept beside it in the tree's info
 * map. The functions at the end read names, visible commands and flags back out, with an empty
 * group marking what is hidden and the global group marking the root flags that every command
 * takes.
 */
#include "cmd/korvanta/tree.hpp"

#include <algorithm>

namespace kv::cli {
namespace {

// The group that marks the root flags every command takes.
constexpr char kGlobalGroup[] = "Global Flags";

// Each entry starts with its path, usage line, short text and long text; the values after them say
// whether it takes words, whether it is hidden and which words it offers. The order of entries
// does not matter to BuildTree, which sorts them, but the parent of every path must have an entry
// of its own.
std::vector<CommandInfo> applicationCommands() {
  return {
      {{"app"},
       "app",
       "Application management commands",
       "Application management commands for building, running, stopping and monitoring\n"
       "the application using docker-compose."},
      {{"app", "build"}, "build [service...]", "Build the application", "", true},
      {{"app", "compose"},
       "compose [command] [args...]",
       "Execute any docker-compose command",
       "Runs docker-compose with every word after \"compose\" handed on unchanged, flags\n"
       "included. The tool's own flags (-v, --config) go before \"compose\".",
       true,
       false,
       {},
       true},
      {{"app", "create"}, "create", "Create initialize application structure and configuration"},
      {{"app", "deploy"},
       "deploy",
       "Deploy a new release of the application behind a health gate",
       "Backs every running database service up (kept; refused when one cannot be, unless\n"
       "--no-backup), builds the services that build and pushes their images\n"
       "to the local registry under the release's tag, pins every image by digest and brings\n"
       "the services up. Within app.health_timeout every container must run without\n"
       "restarting, be healthy where it has a health check, and app.health_url must answer\n"
       "2xx. Otherwise the release is marked failed, the one before it is brought back, and\n"
       "the command exits 1. The database is never restored on its own."},
      {{"app", "releases"}, "releases", "List the application's releases, newest first"},
      {{"app", "rollback"},
       "rollback",
       "Go back to a kept release behind the same health gate",
       "Brings back the release before the current one, or the one --to names, with its own\n"
       "compose file and images by digest, and keeps it only when it passes the health gate.\n"
       "--restore-db also restores the backup that holds the database as that release left it."},
      {{"app", "init"}, "init", "Initialize the database password environment"},
      {{"app", "ps"}, "ps [service...]", "Show application status", "", true},
      {{"app", "reload"},
       "reload",
       "Execute SQL files from app directory",
       "Runs every SQL file of the app directory against the project's database service (--service\n"
       "names one when there are several), logged in as its image's own variables say."},
      {{"app", "restart"}, "restart [service...]", "Restart the application", "", true},
      {{"app", "start"}, "start [service...]", "Run the application", "", true},
      {{"app", "stop"}, "stop [service...]", "Down the application", "", true},
  };
}

// The words in a usage line such as "restore ID|latest" are only text. What lets a command accept
// words is the true after its long text, which makes addCommand register a positional argument.
std::vector<CommandInfo> hostCommands() {
  return {
      {{"audit"},
       "audit",
       "Show what korvanta changed on this host",
       "Lists the last 50 operations that changed this host (time, who, command, result,\n"
       "duration) from /var/log/korvanta/audit.jsonl, newest last."},
      {{"audit", "verify"},
       "verify",
       "Check that the audit log is whole",
       "Checks the chain of the audit log: every line carries the digest of the line before it.\n"
       "Exits with status 1 and names the first line where a line was removed or changed."},
      {{"backup"},
       "backup",
       "Back up and restore the application's databases",
       "Backups of the application's MySQL databases, taken from the running mysql service with\n"
       "the dump program of its own image, compressed into backup.path beside their metadata."},
      {{"backup", "create"},
       "create",
       "Back up the application's databases",
       "Dumps every database of the application as one consistent snapshot, without stopping\n"
       "writers, into backup.path. Only a whole dump counts: otherwise no file is left and\n"
       "the command exits 1. Then removes backups older than backup.retention_days, keeping\n"
       "the newest and backup.keep_min of them."},
      {{"backup", "list"}, "list", "List the backups, newest first"},
      {{"backup", "restore"},
       "restore ID|latest",
       "Put the application's databases back to a backup",
       "Checks the backup's SHA-256 before touching anything, takes a safety backup, stops the\n"
       "application's other services, replaces the backup's databases with its contents and\n"
       "starts the services again. When the load fails the safety backup is put back.\n"
       "Asks for confirmation on a terminal unless --yes.",
       true},
      {{"backup", "schedule"},
       "schedule daily|hourly|off",
       "Run backup create on a schedule",
       "Installs a systemd timer and service that run `backup create` from this folder daily or\n"
       "hourly, or removes them (off). A failed scheduled backup fails its systemd unit and is\n"
       "written to the audit log. Uninstall removes them too.",
       true,
       false,
       {"daily", "hourly", "off"}},
      {{"backup", "verify"},
       "verify ID|latest",
       "Prove that a backup restores",
       "Checks the backup's SHA-256, loads it into a throwaway server of the same image (no\n"
       "network, its own data folder, removed after) and compares every table's rows with the\n"
       "backup's count. The result is kept with the backup; exits 1 at the first difference.",
       true},
      {{"bundle"},
       "bundle",
       "Offline bundle commands",
       "Make the files an offline install needs on a connected machine, and sign and verify them."},
      {{"bundle", "create"},
       "create",
       "Download the programs and images of an offline bundle",
       "Downloads the engine archive, docker-compose, registry and jq of one architecture from the\n"
       "mirror, and every image of download.images from the remote registry, into\n"
       "OUTPUT/ARCH, with the manifest korvanta-bundle.json (every file's size and SHA-256)\n"
       "and SHA256SUMS. No engine is needed. A second run fetches only what is missing or\n"
       "does not match. --sign KEY signs the manifest as it is written."},
      {{"bundle", "keygen"},
       "keygen",
       "Make an Ed25519 key pair for signing bundles",
       "Writes the private key NAME (PKCS#8 PEM, mode 0600) and the public key NAME.pub\n"
       "(SubjectPublicKeyInfo PEM), and prints the key's fingerprint. Hosts trust the public\n"
       "key once it is in /etc/korvanta/trusted-keys/. openssl makes the same: openssl genpkey\n"
       "-algorithm ed25519 -out NAME; openssl pkey -in NAME -pubout -out NAME.pub."},
      {{"bundle", "manifest"},
       "manifest DIR",
       "Write the manifest of a bundle assembled by hand",
       "Hashes every file of DIR/ARCH (or DIR itself when it is the architecture folder) and\n"
       "writes korvanta-bundle.json and SHA256SUMS there. A signature of an earlier manifest\n"
       "is removed: sign again.",
       true},
      {{"bundle", "sign"},
       "sign DIR",
       "Sign a bundle's manifest",
       "Writes ARCH/korvanta-bundle.json.sig: the raw Ed25519 signature over the manifest's\n"
       "exact bytes, as `openssl pkeyutl -sign -rawin -inkey KEY -in korvanta-bundle.json\n"
       "-out korvanta-bundle.json.sig` writes it.",
       true},
      {{"bundle", "verify"},
       "verify DIR",
       "Check a bundle's signature and every file",
       "Checks the signature over the manifest with the keys given by --key (else the host's\n"
       "trusted keys) and every file against the manifest: missing, changed and unlisted files\n"
       "are named. Exits 1 unless all holds. `openssl pkeyutl -verify -pubin -inkey KEY.pub\n"
       "-rawin -in korvanta-bundle.json -sigfile korvanta-bundle.json.sig` checks the signature too.",
       true},
      {{"deps"},
       "deps",
       "Dependency management commands",
       "Dependency management commands for installing, removing, and updating\n"
       "system dependencies required by the application."},
      {{"deps", "install"}, "install", "Install system dependencies"},
      {{"deps", "uninstall"}, "uninstall", "Remove system dependencies"},
      {{"deps", "update"}, "update", "Update system dependencies"},
      {{"install"}, "install", "Install Docker and Registry"},
      {{"report"}, "report", "Generate and print image status report"},
      {{"uninstall"}, "uninstall", "Uninstall Docker and Registry"},
  };
}

// Takes the program name because the help texts quote full command lines: for korvanta the bash
// line reads "source <(korvanta completion bash)". The choices listed here describe the words, and
// addCommand attaches no check for them. Those of `help` stay empty until BuildTree fills them in
// from the finished tree.
std::vector<CommandInfo> toolCommands(const std::string& program) {
  return {
      {{"completion"},
       "completion bash|zsh|fish",
       "Print the shell completion script",
       "Prints a completion script for bash, zsh or fish, generated from the command tree.\n\n"
       "  bash:  source <(" +
           program + " completion bash)\n  zsh:   source <(" + program + " completion zsh)\n  fish:  " + program +
           " completion fish | source",
       true,
       false,
       {"bash", "zsh", "fish"}},
      {{"config"},
       "config",
       "Configuration commands",
       "Show and check the configuration file: configs/config.yaml, or the file that --config names."},
      {{"config", "validate"},
       "validate",
       "Check the configuration file",
       "Checks every key of the configuration file and prints each problem on its own line,\n"
       "naming the key. Exits with status 1 when there is one. Changes nothing."},
      {{"config", "view"},
       "view",
       "Print the effective configuration",
       "Prints the configuration as the tool applies it, defaults filled in, as YAML.\n"
       "The registry and database passwords are masked. The file is only read."},
      {{"help"},
       "help [command]",
       "Help about any command",
       "Help provides help for any command in the application.\nSimply type " + program +
           " help [path to command] for full details.",
       true},
      {{"version"}, "version", "Print the version, the build and the linked libraries"},
      {{"__man"}, "__man", "Print the manual page as roff", "", false, true},
  };
}

constexpr char kRootLong[] =
    "Korvanta is a comprehensive tool for managing Docker and Registry installations.\n"
    "It supports both online and offline installation modes, and provides functionality\n"
    "for managing containers, images, and application deployment.";

// CLI11 keeps references to the fields bound here and writes to them during the parse, so the tree
// must stay alive and in place until then. The group given to a flag decides where it is listed:
// GlobalFlags returns those in the global group for every command, OwnFlags leaves them out.
void addRootFlags(Tree& tree) {
  CLI::App& root = tree.root;
  root.add_flag("-v,--verbose", tree.flags.verbose, "Show verbose output")->group(kGlobalGroup);
  root.add_option("--config", tree.flags.configPath, "config file (default is ./configs/config.yaml)")
      ->group(kGlobalGroup)
      ->type_name("FILE")
      // Given twice (before and after the command words), the later one counts.
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Outside the global group, so it is listed as the root's own flag. `install` has an --offline
  // of its own bound to the same field, and an option that was not given writes nothing, so either
  // position sets it.
  root.add_flag("--offline", tree.flags.offline, "run in offline mode(default is run in online mode)");
  // The check refuses any other mode during the parse, so a mode given on the command line is one
  // of these four.
  root.add_option("--progress", tree.flags.progress,
                  "how progress is shown: auto (the full screen on a terminal, plain lines elsewhere), screen, plain "
                  "or quiet")
      ->group(kGlobalGroup)
      ->type_name("MODE")
      ->check(CLI::IsMember({"auto", "screen", "plain", "quiet"}));
  // Sets a field of its own and leaves progress as it is, so both can be set in one run.
  root.add_flag("-q,--quiet", tree.flags.quiet, "only errors and the final result (--progress quiet)")
      ->group(kGlobalGroup);
  root.add_flag("--no-color", tree.flags.noColor, "no colour in anything written (as NO_COLOR does)")
      ->group(kGlobalGroup);
  root.add_flag("--version", tree.flags.version, "Print the version, the build and the linked libraries");
}

// The path must hold at least one word, as the last one becomes the command's name, and the parent
// must already be in the tree, as it is used straight away. BuildTree's sorted order provides for
// the second.
void addCommand(Tree& tree, const CommandInfo& c) {
  // {"app", "deploy"} gives the parent {"app"}, and {"app"} gives an empty path, for which find
  // returns the root.
  std::vector<std::string> parentPath(c.path.begin(), c.path.end() - 1);
  CLI::App* parent = tree.find(parentPath);
  CLI::App* cmd = parent->add_subcommand(c.path.back(), c.shortText);
  cmd->set_help_flag("-h,--help", "help for " + c.path.back());
  // The root's flags are taken wherever they stand among a command's words.
  cmd->fallthrough();
  // One command a run: a later word is the command's, not another command.
  cmd->require_subcommand(0, 1);
  // An empty group keeps the command out of the help and out of VisibleSubcommands, while it can
  // still be run by name.
  if (c.hidden) cmd->group("");
  // All commands that take words collect them in the same vector, which works because only one
  // command is chosen in a run. The empty group keeps this argument out of the generated help.
  if (c.takesArgs) cmd->add_option("args", tree.words)->group("");
  // Whole paths are compared here and below, so `deps install` gets none of these flags. A command
  // may match several of the blocks, as `app deploy` does, but CLI11 throws when one command is
  // given the same flag name twice.
  if (c.path == std::vector<std::string>{"install"}) {
    cmd->add_flag("--offline", tree.flags.offline, "run installation in offline mode");
    cmd->add_flag("--dry-run", tree.flags.dryRun,
                  "check the host and print what the install would do, changing nothing");
    // --dry-run has to be added before this line: excludes looks the name up among the command's
    // existing options and throws when it is not there. Giving both flags is then a parse error.
    cmd->add_flag("--json", tree.flags.json,
                  "print one JSON document: each step, the host's state and whether anything changed")
        ->excludes("--dry-run");
    cmd->add_flag("--force", tree.flags.force,
                  "write over files of installed packages (the originals are kept and put back by uninstall)");
    cmd->add_option("--verify", tree.flags.verify,
                    "offline bundle signature: always, if-signed or never (default: bundle.verify)")
        ->type_name("MODE")
        ->check(CLI::IsMember({"always", "if-signed", "never"}));
    cmd->add_flag("--allow-downgrade", tree.flags.allowDowngrade,
                  "put an older engine, docker-compose, registry or jq in place of the installed one");
  }
  if (c.path == std::vector<std::string>{"report"}) {
    cmd->add_flag("--json", tree.flags.json, "print one JSON document; exit 1 when a check fails");
    cmd->add_flag("--check", tree.flags.check, "exit 1 when a validation check fails");
  }
  // Several commands share fields of the flags under different option names. Here --output is a
  // folder and --sign a private key; `bundle keygen` stores its file name in the same output
  // field, and `bundle sign` its --key in the same key field. Code that reads them has to know
  // which command ran.
  if (c.path == std::vector<std::string>{"bundle", "create"}) {
    cmd->add_option("--arch", tree.flags.arch, "architecture of the bundle: x86_64 or aarch64 (default: this build's)")
        ->type_name("ARCH")
        ->check(CLI::IsMember({"x86_64", "aarch64"}));
    cmd->add_option("--output", tree.flags.output, "folder the ARCH folder is made in (default: the current one)")
        ->type_name("DIR");
    cmd->add_option("--sign", tree.flags.key, "sign the manifest with this private key")->type_name("KEY");
  }
  if (c.path == std::vector<std::string>{"bundle", "keygen"}) {
    // Required, unlike --output of `bundle create`: the parse fails without a name for the key
    // file.
    cmd->add_option("--out", tree.flags.output, "the private key's file; the public key is NAME.pub")
        ->type_name("NAME")
        ->required();
  }
  if (c.path == std::vector<std::string>{"bundle", "manifest"} ||
      c.path == std::vector<std::string>{"bundle", "sign"} || c.path == std::vector<std::string>{"bundle", "verify"}) {
    cmd->add_option("--arch", tree.flags.arch, "architecture folder of DIR (default: the one DIR holds)")
        ->type_name("ARCH")
        ->check(CLI::IsMember({"x86_64", "aarch64"}));
  }
  if (c.path == std::vector<std::string>{"bundle", "sign"}) {
    cmd->add_option("--key", tree.flags.key, "the private key (PEM)")->type_name("KEY")->required();
  }
  // This --key collects public keys into a list, apart from the single private key of `bundle
  // sign`. An option bound to a list would otherwise go on taking the words that follow it. With
  // one value per --key, `bundle verify --key a.pub --key b.pub DIR` yields two keys and leaves
  // DIR as the command's word.
  if (c.path == std::vector<std::string>{"bundle", "verify"}) {
    cmd->add_option("--key", tree.flags.keys, "a trusted public key; repeat for several (default: the host's)")
        ->allow_extra_args(false)
        ->type_name("PUB");
  }
  if (c.path == std::vector<std::string>{"uninstall"}) {
    cmd->add_flag("-y,--yes", tree.flags.yes, "remove without asking for confirmation");
    cmd->add_flag("--remove-volumes", tree.flags.removeVolumes,
                  "also remove the engine's named volumes and the data in them (kept otherwise)");
    // Shares its field with --force of `install`, where it means writing over files of installed
    // packages. The two meanings cannot meet, since one run has one command.
    cmd->add_flag("--force", tree.flags.force,
                  "also remove files of korvanta's that were changed since, and go on past a damaged host record");
  }
  if (c.path == std::vector<std::string>{"backup", "create"}) {
    cmd->add_flag("--json", tree.flags.json, "print the backup's metadata as one JSON document");
    // The empty group hides the flag from the help and from OwnFlags; it is still accepted when
    // given.
    cmd->add_flag("--scheduled", tree.flags.scheduled, "record the backup as taken by the schedule")->group("");
  }
  if (c.path == std::vector<std::string>{"backup", "restore"}) {
    cmd->add_flag("-y,--yes", tree.flags.yes, "restore without asking for confirmation");
  }
  if (c.path == std::vector<std::string>{"backup", "list"}) {
    cmd->add_flag("--json", tree.flags.json, "print one JSON document");
  }
  if (c.path == std::vector<std::string>{"app", "deploy"} || c.path == std::vector<std::string>{"app", "releases"}) {
    cmd->add_flag("--json", tree.flags.json, "print one JSON document");
  }
  if (c.path == std::vector<std::string>{"app", "reload"}) {
    cmd->add_option("--service", tree.flags.service, "the database service (default: the only one)")
        ->type_name("NAME");
  }
  // The size is tested first because the path of `backup` itself has no second word to read.
  // `backup list` and `backup schedule` do not get the flag.
  if (c.path.size() == 2 && c.path[0] == "backup" &&
      (c.path[1] == "create" || c.path[1] == "verify" || c.path[1] == "restore")) {
    cmd->add_option("--service", tree.flags.service, "only this database service")->type_name("NAME");
  }
  if (c.path == std::vector<std::string>{"app", "deploy"}) {
    cmd->add_flag("--no-backup", tree.flags.noBackup,
                  "deploy without the backup first, also when a database service cannot be backed up");
  }
  if (c.path == std::vector<std::string>{"app", "rollback"}) {
    // Zero and negative numbers are refused in the parse, which leaves them free to mean "not
    // given": the rollback handler passes a release on only when the number is above zero.
    cmd->add_option("--to", tree.flags.toRelease, "the release to go back to (default: the one before the current)")
        ->type_name("N")
        ->check(CLI::PositiveNumber);
    cmd->add_flag("--restore-db", tree.flags.restoreDb, "also restore the database as that release left it");
    // Matters only together with --restore-db, since the rollback handler asks for confirmation
    // only when the database is to be restored.
    cmd->add_flag("-y,--yes", tree.flags.yes, "restore the database without asking for confirmation");
    cmd->add_flag("--json", tree.flags.json, "print one JSON document");
  }
  if (c.path == std::vector<std::string>{"audit"}) {
    cmd->add_flag("--json", tree.flags.json, "print one JSON document");
    cmd->add_option("--since", tree.flags.since, "only operations from this time on (2026-01-31 or RFC 3339, UTC)")
        ->type_name("TIME");
  }
  // The entry is copied, so the tree does not depend on the catalogue, which is gone once
  // BuildTree returns. The command's address is the key under which the entry is found again.
  tree.info[cmd] = c;
}

}  // namespace

// Follows the path one exact name at a time and returns null at the first word that names no
// subcommand; an empty path returns the root. Passing a filter makes CLI11 search all defined
// subcommands, so this works before anything has been parsed.
CLI::App* Tree::find(const std::vector<std::string>& path) {
  CLI::App* at = &root;
  for (const auto& name : path) {
    auto subs = at->get_subcommands([&](const CLI::App* a) { return a->get_name() == name; });
    if (subs.empty()) return nullptr;
    at = subs.front();
  }
  return at;
}

// Without a filter, get_subcommands returns only the subcommands met in the parse, so this has an
// answer only after one. For `app deploy` it goes from the root to app and then to deploy; when no
// command was given it returns the root. Taking the front one is enough because each level allows
// at most one.
CLI::App* Tree::selected() {
  CLI::App* at = &root;
  for (auto subs = at->get_subcommands(); !subs.empty(); subs = at->get_subcommands()) at = subs.front();
  return at;
}

// The program itself comes first, with an empty path, and the commands follow in the order they
// are written above, not sorted. Callers that need parents before children have to sort, as
// BuildTree does.
std::vector<CommandInfo> Catalogue(const std::string& programName) {
  std::vector<CommandInfo> all = {{{}, programName, "Korvanta - A tool for managing Docker and Registry", kRootLong}};
  for (auto part : {applicationCommands(), hostCommands(), toolCommands(programName)}) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

std::unique_ptr<Tree> BuildTree(const std::string& programName) {
  // Allocated on its own so that handing the tree to the caller moves only the pointer. The bound
  // flag fields and the command addresses used as keys in info stay where they are.
  auto tree = std::make_unique<Tree>();
  // Paths compare word by word and a shorter path comes before the longer ones it begins, so the
  // order starts {}, {"__man"}, {"app"}, {"app", "build"}. The empty path of the program is
  // therefore at the front, which the lines below rely on.
  std::vector<CommandInfo> all = Catalogue(programName);
  // Parents before children, and each level alphabetical.
  std::sort(all.begin(), all.end(), [](const CommandInfo& a, const CommandInfo& b) { return a.path < b.path; });
  CLI::App& root = tree->root;
  root.name(programName);
  root.description(all.front().shortText);
  root.set_help_flag("-h,--help", "help for " + programName);
  // The zero lets a line without a command parse, such as one with just --version.
  root.require_subcommand(0, 1);
  // Unknown words and flags are collected, not thrown, so that the error can
  // say which command they were given to (see ParseCommandLine).
  root.allow_extras();
  addRootFlags(*tree);
  tree->info[&root] = all.front();
  // Starts at 1 because entry 0 is the root, which is already set up. The root's settings have to
  // come before this loop, since a CLI11 subcommand copies inheritable ones, allow_extras among
  // them, from its parent when it is created.
  for (size_t i = 1; i < all.size(); ++i) addCommand(*tree, all[i]);
  // `help` completes to the commands it can show.
  CommandInfo& help = tree->info[tree->find({"help"})];
  // Has to follow the loop, or commands would be missing. The names come in the order they were
  // added, so alphabetical; `help` itself is among them and the hidden __man is not.
  for (const CLI::App* sub : VisibleSubcommands(&root)) help.choices.push_back(sub->get_name());
  return tree;
}

// Walks up from the command and puts each parent's name in front, so deploy becomes "app deploy"
// and then "korvanta app deploy". The root gives just the program name.
std::string CommandPath(const CLI::App* app) {
  std::string path = app->get_name();
  for (const CLI::App* p = app->get_parent(); p; p = p->get_parent()) path = p->get_name() + " " + path;
  return path;
}

// Looks at direct children only, whether or not they were parsed, and drops those that addCommand
// hid with an empty group.
std::vector<const CLI::App*> VisibleSubcommands(const CLI::App* app) {
  auto subs = app->get_subcommands([](const CLI::App* a) { return !a->get_group().empty(); });
  std::vector<const CLI::App*> out(subs.begin(), subs.end());
  return out;
}

// What remains after positional arguments, hidden options and global flags are dropped. For
// `backup create` that includes --json and --service but not --scheduled; for the root it includes
// --offline and --version.
std::vector<const CLI::Option*> OwnFlags(const CLI::App* app) {
  return app->get_options([](const CLI::Option* o) {
    return !o->get_positional() && !o->get_group().empty() && o->get_group() != kGlobalGroup;
  });
}

// The global flags are registered on the root alone, so the search first climbs there; any command
// of the tree gives the same list.
std::vector<const CLI::Option*> GlobalFlags(const CLI::App* app) {
  while (app->get_parent()) app = app->get_parent();
  return app->get_options([](const CLI::Option* o) { return o->get_group() == kGlobalGroup; });
}

// CLI11 expects zero values for a plain flag and at least one for an option, so the minimum tells
// them apart.
bool TakesValue(const CLI::Option* flag) { return flag->get_expected_min() > 0; }

// Short names come first, then long ones, and the separator is added only once something stands
// before it: "-v, --verbose" for a flag, "--config FILE" for an option with a value. CLI11 returns
// the names without their dashes, which is why they are put back here.
std::string FlagNames(const CLI::Option* flag) {
  std::string names;
  for (const auto& s : flag->get_snames()) names += (names.empty() ? "-" : ", -") + s;
  for (const auto& l : flag->get_lnames()) names += (names.empty() ? "--" : ", --") + l;
  return TakesValue(flag) ? names + " " + flag->get_type_name() : names;
}

}  // namespace kv::cli

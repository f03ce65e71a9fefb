#include "cmd/korvanta/commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "cmd/korvanta/banner.hpp"
#include "cmd/korvanta/version.hpp"
#include "internal/config/config.hpp"
#include "internal/pkg/copyright/identifier.hpp"
#include "internal/pkg/logger/logger.hpp"
#include "internal/pkg/utils/host_lock.hpp"
#include "internal/pkg/utils/signals.hpp"
#include "internal/service/manager.hpp"

namespace kv::cli {
namespace {

constexpr char kDefaultConfigPath[] = "configs/config.yaml";

struct Flags {
  bool verbose = false;
  std::string configPath;
  bool offline = false;
};

// Process-wide values fixed at start-up.
struct Process {
  std::string programName;
  std::shared_ptr<copyright::HardwareIdentifier> identifier;
  config::Config config;
  bool configLoaded = false;
  Flags flags;
  std::string commandLine;  // the arguments as given, for the host lock's record
};

Process& process() {
  static Process p;
  return p;
}

// What a leaf command runs once the manager exists.
// It may change the failure text for the part it is about to run.
using Operation = std::function<Status(service::Manager&, const std::vector<std::string>&, std::string& failureText)>;

struct Leaf {
  std::vector<std::string> path;  // e.g. {"app", "start"}
  std::string use;
  std::string shortText;
  std::string longText;
  bool takesArgs = false;
  std::string failureText;
  Operation run;
};

// ---- help pages -----------------------------------------------------------

class HelpFormatter : public CLI::Formatter {
 public:
  std::map<const CLI::App*, std::string> longTexts;
  std::map<const CLI::App*, std::string> uses;

  std::string make_description(const CLI::App* app) const override {
    auto it = longTexts.find(app);
    std::string text = it != longTexts.end() ? it->second : app->get_description();
    return text.empty() ? "" : text + "\n\n";
  }

  std::string make_usage(const CLI::App* app, std::string /*name*/) const override {
    std::string path = commandPath(app);
    auto it = uses.find(app);
    std::string use = it != uses.end() ? it->second : app->get_name();
    std::string out = "Usage:\n  ";
    out += path.substr(0, path.size() - app->get_name().size()) + use;
    if (!app->get_subcommands([](const CLI::App* a) { return !a->get_name().empty(); }).empty()) {
      out += "\n  " + path + " [command]";
    } else {
      out += " [flags]";
    }
    return out + "\n\n";
  }

  static std::string commandPath(const CLI::App* app) {
    std::string path = app->get_name();
    for (const CLI::App* p = app->get_parent(); p; p = p->get_parent()) path = p->get_name() + " " + path;
    return path;
  }
};

// ---- the handler template -------------------------------------------------

void printUsage(CLI::App* app) { std::cerr << app->help() << std::flush; }

// Second parse of a leaf's positional words against its full flag set: a
// recognised flag takes effect, an unknown one is an error.
Result<std::vector<std::string>> reparse(const std::vector<std::string>& words) {
  std::vector<std::string> rest;
  Flags& f = process().flags;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.size() < 2 || w[0] != '-') {
      rest.push_back(w);
      continue;
    }
    std::string name = w, value;
    bool hasValue = false;
    if (auto eq = w.find('='); eq != std::string::npos && w.rfind("--", 0) == 0) {
      name = w.substr(0, eq);
      value = w.substr(eq + 1);
      hasValue = true;
    }
    if (name == "-v" || name == "--verbose") {
      f.verbose = !hasValue || (value != "false" && value != "0");
    } else if (name == "--offline") {
      f.offline = !hasValue || (value != "false" && value != "0");
    } else if (name == "--config") {
      if (!hasValue) {
        if (i + 1 >= words.size()) return failf("flag needs an argument: %s", name);
        value = words[++i];
      }
      f.configPath = value;
    } else if (name == "--") {
      continue;
    } else if (name.rfind("--", 0) == 0) {
      return failf("unknown flag: %s", name);
    } else {
      return failf("unknown shorthand flag: '%c' in %s", name[1], name);
    }
  }
  return rest;
}

// Commands that change the host run one at a time (the host lock); these
// only read it, and a pass-through may run for as long as a followed log.
bool changesHost(const Leaf& leaf) {
  static const std::set<std::vector<std::string>> readOnly = {{"report"}, {"app", "ps"}, {"app", "compose"}};
  return readOnly.count(leaf.path) == 0;
}

// Every leaf: context, logger, manager, operation, fatal line on failure.
int runLeaf(const Leaf& leaf, CLI::App* cmd, const std::vector<std::string>& words, bool skipReparse) {
  std::vector<std::string> args = words;
  if (!skipReparse) {
    auto parsed = reparse(words);
    if (!parsed) {
      std::printf("Error: %s\n", parsed.error().what());
      std::fflush(stdout);
      printUsage(cmd);
      return 1;
    }
    args = *parsed;
  }
  Process& p = process();
  auto id = p.identifier->GetIdentifier();
  auto context = std::make_shared<logger::Context>();
  (*context)["app"] = p.programName;
  (*context)["uuid"] = id ? *id : std::string("unknown");
  auto log = logger::InitLogger(1, p.flags.verbose, 0, context,
                                p.configLoaded ? p.config.LoggerSettings() : logger::Settings{});

  // Held until the process ends, however it ends.
  std::optional<utils::HostLock> hostLock;
  if (changesHost(leaf)) {
    auto lock = utils::HostLock::Acquire(utils::kHostLockPath, p.commandLine);
    if (!lock) log->Fatal(leaf.failureText + lock.error().message());
    hostLock.emplace(std::move(*lock));
  }

  service::Manager& manager = service::initManager(p.configLoaded ? &p.config : nullptr, log);
  manager.SetHostIdentifier([identifier = p.identifier] {
    auto id = identifier->GetIdentifier();
    return id ? *id : std::string("unknown");
  });
  std::string failureText = leaf.failureText;
  Status result = leaf.run(manager, args, failureText);
  // Interrupted: whatever the operation returned, the status is 128 + the
  // signal, given by the interrupt handler once the application is stopped.
  utils::AwaitInterruptExit();
  if (!result) log->Fatal(failureText + result.error().message());
  log->Close();
  return 0;
}

std::vector<Leaf> leaves() {
  using M = service::Manager;
  using Args = const std::vector<std::string>&;
  using T = std::string&;
  return {
      {{"install"},
       "install",
       "Install Docker and Registry",
       "",
       false,
       "Failed to install: ",
       [](M& m, Args, T) { return m.Install(process().flags.offline); }},
      {{"uninstall"},
       "uninstall",
       "Uninstall Docker and Registry",
       "",
       false,
       "Failed to uninstall: ",
       [](M& m, Args, T) { return m.Uninstall(); }},
      {{"report"},
       "report",
       "Generate and print image status report",
       "",
       false,
       "Failed to generate report: ",
       [](M& m, Args, T) { return m.Report(); }},
      {{"app", "create"},
       "create",
       "Create initialize application structure and configuration",
       "",
       false,
       "Failed to create initialize application: ",
       [](M& m, Args, T) { return m.InitApp(); }},
      {{"app", "init"},
       "init",
       "Initialize the database password environment",
       "",
       false,
       "Failed to initialize: ",
       [](M& m, Args, T) { return m.Initialize(); }},
      {{"app", "build"},
       "build [service...]",
       "Build the application",
       "",
       true,
       "Failed to build application: ",
       [](M& m, Args a, T) { return m.BuildApp(a); }},
      {{"app", "restart"},
       "restart [service...]",
       "Restart the application",
       "",
       true,
       "Failed to stop application: ",
       [](M& m, Args a, T failureText) -> Status {
         // A failing stop ends the command before the start.
         failureText = "Failed to stop application: ";
         KV_TRY(m.StopApp(a));
         failureText = "Failed to run application: ";
         return m.RunApp(a);
       }},
      {{"app", "start"},
       "start [service...]",
       "Run the application",
       "",
       true,
       "Failed to run application: ",
       [](M& m, Args a, T) { return m.RunApp(a); }},
      {{"app", "stop"},
       "stop [service...]",
       "Down the application",
       "",
       true,
       "Failed to stop application: ",
       [](M& m, Args a, T) { return m.StopApp(a); }},
      {{"app", "ps"},
       "ps [service...]",
       "Show application status",
       "",
       true,
       "Failed to show application status: ",
       [](M& m, Args a, T) { return m.ShowAppStatus(a); }},
      {{"app", "compose"},
       "compose [command] [args...]",
       "Execute any docker-compose command",
       "",
       true,
       "Failed to execute docker-compose command: ",
       [](M& m, Args a, T) { return m.ExecuteComposeCmd(a); }},
      {{"app", "reload"},
       "reload",
       "Execute SQL files from app directory",
       "This command reads database credentials from docker-compose.yml and executes all SQL files in the app "
       "directory.",
       false,
       "Failed to execute SQL files: ",
       [](M& m, Args, T) { return m.ExecuteSQLFiles(); }},
      {{"deps", "install"},
       "install",
       "Install system dependencies",
       "",
       false,
       "Failed to install dependencies: ",
       [](M& m, Args, T) { return m.InstallDeps(); }},
      {{"deps", "uninstall"},
       "uninstall",
       "Remove system dependencies",
       "",
       false,
       "Failed to remove dependencies: ",
       [](M& m, Args, T) { return m.UninstallDeps(); }},
      {{"deps", "update"},
       "update",
       "Update system dependencies",
       "",
       false,
       "Failed to update dependencies: ",
       [](M& m, Args, T) { return m.UpdateDeps(); }},
  };
}

const char* kRootLong =
    "Korvanta is a comprehensive tool for managing Docker and Registry installations.\n"
    "It supports both online and offline installation modes, and provides functionality\n"
    "for managing containers, images, and application deployment.";
const char* kAppLong =
    "Application management commands for building, running, stopping and monitoring\n"
    "the application using docker-compose.";
const char* kDepsLong =
    "Dependency management commands for installing, removing, and updating\n"
    "system dependencies required by the application.";

// Finds the command words of a command line: the words that are neither
// flags nor flag values. `app compose` hands every other word on unparsed.
struct CommandWords {
  std::vector<size_t> positions;  // of the words in args
  std::vector<std::string> words;
};

CommandWords findCommandWords(const std::vector<std::string>& args, size_t limit) {
  CommandWords cw;
  for (size_t i = 0; i < args.size() && cw.words.size() < limit; ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a == "--config") {
      ++i;
      continue;
    }
    if (!a.empty() && a[0] == '-') continue;
    cw.positions.push_back(i);
    cw.words.push_back(a);
  }
  return cw;
}

int runCompose(const Leaf& leaf, CLI::App* composeCmd, const std::vector<std::string>& args, const CommandWords& cw) {
  std::vector<std::string> handed;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i == cw.positions[0] || i == cw.positions[1]) continue;
    handed.push_back(args[i]);
  }
  if (handed.empty()) {
    std::string err = fmt::sprintf("requires at least %d arg(s), only received %d", 1, 0);
    std::cerr << "Error: " << err << "\n";
    printUsage(composeCmd);
    std::printf("%s\n", err.c_str());
    return 1;
  }
  return runLeaf(leaf, composeCmd, handed, /*skipReparse=*/true);
}

// `--version` on its own or the `version` command. Answered before the
// configuration is read, so it works on a bare host and writes nothing.
bool wantsVersion(const std::vector<std::string>& args) {
  auto cw = findCommandWords(args, 1);
  if (!cw.words.empty()) return cw.words[0] == "version";
  for (const auto& a : args) {
    if (a == "--") break;
    if (a == "--version") return true;
  }
  return false;
}

bool loadConfiguration(const std::string& path) {
  Process& p = process();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (auto s = config::GenerateDefaultConfig(path); !s) {
      std::fprintf(stderr, "Failed to generate default config %s\n", s.error().what());
      return false;
    }
  }
  auto cfg = config::Load(path);
  if (!cfg) {
    std::printf("Failed to load config: %s\n", cfg.error().what());
    return false;
  }
  p.config = std::move(*cfg);
  p.configLoaded = true;
  return true;
}

}  // namespace

std::string ConfigPathFromArgs(const std::vector<std::string>& args) {
  auto cw = findCommandWords(args, 2);
  size_t stop = args.size();
  if (cw.words.size() == 2 && cw.words[0] == "app" && cw.words[1] == "compose") stop = cw.positions[1];
  std::string path;
  for (size_t i = 0; i < stop; ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a == "--config" && i + 1 < stop) {
      path = args[++i];
    } else if (a.rfind("--config=", 0) == 0) {
      path = a.substr(9);
    }
  }
  return path.empty() ? kDefaultConfigPath : path;
}

int Main(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the blocked mask and
  // one watcher takes SIGINT/SIGTERM (with their default effect until a
  // command's manager takes charge).
  utils::InstallSignalHub();
  Process& p = process();
  p.programName = logger::ExecutableBaseName();
  if (p.programName.empty()) p.programName = ".";
  p.identifier = copyright::NewHardwareIdentifier();

  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args) p.commandLine += (p.commandLine.empty() ? "" : " ") + a;
  if (wantsVersion(args)) {
    std::cout << VersionText(p.programName) << std::flush;
    return 0;
  }
  if (!loadConfiguration(ConfigPathFromArgs(args))) return 1;

  CLI::App root{kRootLong, p.programName};
  auto formatter = std::make_shared<HelpFormatter>();
  root.formatter(formatter);
  formatter->longTexts[&root] = kRootLong;
  formatter->uses[&root] = p.programName;
  root.set_help_flag("-h,--help", "help for this command");
  root.add_flag("-v,--verbose", p.flags.verbose, "Show verbose output");
  root.add_option("--config", p.flags.configPath, "config file (default is ./configs/config.yaml)");
  root.add_flag("--offline", p.flags.offline, "run in offline mode(default is run in online mode)");
  bool versionFlag = false;  // answered before parsing (wantsVersion); here for the help page
  root.add_flag("--version", versionFlag, "Print the version, the build and the linked libraries");

  // Help lists commands alphabetically, so they are registered that way.
  CLI::App* app = root.add_subcommand("app", "Application management commands");
  CLI::App* deps = root.add_subcommand("deps", "Dependency management commands");
  CLI::App* help = root.add_subcommand("help", "Help about any command");
  formatter->longTexts[app] = kAppLong;
  formatter->longTexts[deps] = kDepsLong;
  help->allow_extras();
  // Words after "--" land in the parent chain's extras in this parser; the
  // leaf check below turns stray words into the unknown-command error.
  root.allow_extras();
  app->allow_extras();
  deps->allow_extras();
  // One command a run: later words belong to the command, not the tree.
  root.require_subcommand(0, 1);
  app->require_subcommand(0, 1);
  deps->require_subcommand(0, 1);

  std::vector<Leaf> all = leaves();
  std::sort(all.begin(), all.end(), [](const Leaf& a, const Leaf& b) { return a.path < b.path; });
  std::map<CLI::App*, const Leaf*> leafOf;
  CLI::App* composeCmd = nullptr;
  for (const Leaf& leaf : all) {
    CLI::App* parent = leaf.path.size() == 1 ? &root : (leaf.path[0] == "app" ? app : deps);
    CLI::App* cmd = parent->add_subcommand(leaf.path.back(), leaf.shortText);
    formatter->uses[cmd] = leaf.use;
    if (!leaf.longText.empty()) formatter->longTexts[cmd] = leaf.longText;
    if (leaf.takesArgs) cmd->allow_extras();
    if (leaf.path == std::vector<std::string>{"install"}) {
      cmd->add_flag("--offline", p.flags.offline, "run installation in offline mode");
    }
    if (leaf.path == std::vector<std::string>{"app", "compose"}) composeCmd = cmd;
    leafOf[cmd] = &leaf;
  }
  // Answered before parsing (wantsVersion); registered for the help page.
  root.add_subcommand("version", "Print the version, the build and the linked libraries");
  for (CLI::App* sub : root.get_subcommands({})) sub->fallthrough();
  for (CLI::App* sub : app->get_subcommands({})) sub->fallthrough();
  for (CLI::App* sub : deps->get_subcommands({})) sub->fallthrough();

  // `app compose` takes every other word unparsed, flags included.
  auto cw = findCommandWords(args, 2);
  if (cw.words.size() == 2 && cw.words[0] == "app" && cw.words[1] == "compose") {
    return runCompose(*leafOf[composeCmd], composeCmd, args, cw);
  }

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    CLI::App* target = &root;
    while (true) {
      auto subs = target->get_subcommands();
      if (subs.empty()) break;
      target = subs.front();
    }
    std::cout << target->help();
    return 0;
  } catch (const CLI::ParseError& e) {
    CLI::App* target = &root;
    while (!target->get_subcommands().empty()) target = target->get_subcommands().front();
    std::string msg = e.what();
    std::cerr << "Error: " << msg << "\n";
    printUsage(target);
    std::printf("%s\n", msg.c_str());
    return 1;
  }

  // Which command ran?
  CLI::App* target = &root;
  while (!target->get_subcommands().empty()) target = target->get_subcommands().front();

  if (target == help) {
    CLI::App* page = &root;
    std::vector<std::string> words = help->remaining();
    if (words.empty()) words = root.remaining();
    for (const auto& word : words) {
      CLI::App* next = nullptr;
      try {
        next = page->get_subcommand(word);
      } catch (const CLI::OptionNotFound&) {
      }
      if (!next) break;
      page = next;
    }
    std::cout << page->help();
    return 0;
  }
  auto unknownCommand = [&](CLI::App* cmd, const std::string& word) {
    std::string msg = fmt::format("unknown command \"{}\" for \"{}\"", word, HelpFormatter::commandPath(cmd));
    std::cerr << "Error: " << msg << "\n";
    printUsage(cmd);
    std::printf("%s\n", msg.c_str());
    return 1;
  };
  if ((target == &root || target == app || target == deps) && !root.remaining().empty()) {
    return unknownCommand(target, root.remaining().front());
  }
  if (target == &root) {
    std::cout << "\n" << Banner() << "\n";
    std::cout << "\n" << AttributionBox() << "\n";
    std::cout << root.help();
    return 0;
  }
  if (target == app || target == deps) {
    std::cout << target->help();
    return 0;
  }
  const Leaf* leaf = leafOf[target];
  std::vector<std::string> words = root.remaining();
  if (!leaf->takesArgs && !words.empty()) return unknownCommand(target, words.front());
  return runLeaf(*leaf, target, words, false);
}

}  // namespace kv::cli

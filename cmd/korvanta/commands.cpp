#include "cmd/korvanta/commands.hpp"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "cmd/korvanta/audit_command.hpp"
#include "cmd/korvanta/banner.hpp"
#include "cmd/korvanta/completion.hpp"
#include "cmd/korvanta/config_commands.hpp"
#include "cmd/korvanta/handler.hpp"
#include "cmd/korvanta/help.hpp"
#include "cmd/korvanta/manpage.hpp"
#include "cmd/korvanta/parse.hpp"
#include "cmd/korvanta/terminal.hpp"
#include "cmd/korvanta/version.hpp"
#include "internal/pkg/logger/logger.hpp"
#include "internal/pkg/output/output.hpp"
#include "internal/pkg/utils/interrupt_exit.hpp"
#include "internal/pkg/utils/signals.hpp"

namespace kv::cli {
namespace {

// One run: the tree with its parsed flags, and what start-up fixed.
struct Run {
  std::unique_ptr<Tree> tree;
  Invocation inv;
  RunContext context;
};

int usageError(const Run& run, const Invocation& inv) {
  PrintUsageError(*inv.usageError, inv.similar, HelpCommandFor(*run.tree, inv.command));
  return 1;
}

int printed(const std::string& text) {
  output::Process().Write(output::Stream::Out, text);
  return 0;
}

// Runs the leaf's operation with the configuration, written with defaults
// on the first run of a command that changes the host.
int runLeaf(Run& run, const Leaf& leaf) {
  auto cfg = leaf.changesHost ? LoadConfiguration(run.context.flags.configPath)
                              : ReadConfiguration(run.context.flags.configPath);
  if (!cfg) {
    PrintError(WithNextStep(cfg.error().message(), run.context.programName));
    return 1;
  }
  run.context.config = &*cfg;
  return RunLeaf(leaf, run.inv.words, run.context);
}

// The root alone: the banner, the attribution box and the help page. Like
// any command it starts from a configuration, so the first run writes one.
int rootCommand(Run& run) {
  if (auto cfg = LoadConfiguration(run.context.flags.configPath); !cfg) {
    PrintError(WithNextStep(cfg.error().message(), run.context.programName));
    return 1;
  }
  return printed("\n" + Banner() + "\n\n" + AttributionBox() + "\n" + HelpPage(*run.tree, &run.tree->root));
}

int helpCommand(Run& run) {
  Invocation topic = HelpTopic(*run.tree, run.inv.words);
  if (topic.usageError) return usageError(run, topic);
  return printed(HelpPage(*run.tree, topic.command));
}

int completionCommand(Run& run) {
  const auto& words = run.inv.words;
  if (words.size() == 1) {
    if (auto script = CompletionScript(*run.tree, words[0])) return printed(*script);
  }
  Invocation wrong = run.inv;
  wrong.usageError = Error(words.size() == 1 ? "unsupported shell \"" + words[0] + "\": use bash, zsh or fish"
                                             : fmt::format("accepts 1 arg (the shell), received {}", words.size()));
  return usageError(run, wrong);
}

// The commands answered here, without the service manager. Only the bare
// root writes the first configuration; the others read one at most.
const std::map<std::vector<std::string>, std::function<int(Run&)>>& localCommands() {
  static const std::map<std::vector<std::string>, std::function<int(Run&)>> commands = {
      {{}, rootCommand},
      {{"help"}, helpCommand},
      {{"completion"}, completionCommand},
      {{"__man"}, [](Run& run) { return printed(ManPage(*run.tree)); }},
      {{"version"}, [](Run& run) { return printed(VersionText(run.context.programName)); }},
      {{"config", "view"}, [](Run& run) { return ConfigView(run.context.flags.configPath); }},
      {{"config", "validate"}, [](Run& run) { return ConfigValidate(run.context.flags.configPath); }},
      {{"audit"}, [](Run& run) { return AuditList(run.context.flags); }},
      {{"audit", "verify"}, [](Run&) { return AuditVerify(); }},
  };
  return commands;
}

int dispatch(Run& run) {
  const CommandInfo& info = run.tree->infoOf(run.inv.command);
  if (auto local = localCommands().find(info.path); local != localCommands().end()) return local->second(run);
  if (auto leaf = Leaves().find(info.path); leaf != Leaves().end()) return runLeaf(run, leaf->second);
  // A group without a subcommand shows what it holds.
  return printed(HelpPage(*run.tree, run.inv.command));
}

}  // namespace

int Main(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the blocked mask and
  // one watcher takes SIGINT/SIGTERM/SIGHUP; and before the first child, so
  // that no signal finds a child it would leave running.
  utils::InstallSignalHub();
  utils::TakeChargeOfInterrupts();
  Run run;
  run.context.programName = logger::ExecutableBaseName();
  if (run.context.programName.empty()) run.context.programName = ".";
  run.context.identifier = copyright::NewHardwareIdentifier();
  const std::vector<std::string> args(argv + 1, argv + argc);
  run.context.args = args;
  for (const auto& a : args) run.context.commandLine += (run.context.commandLine.empty() ? "" : " ") + a;

  run.tree = BuildTree(run.context.programName);
  run.inv = ParseCommandLine(*run.tree, args);
  run.context.flags = run.tree->flags;
  // The commands answered without the service manager, usage errors
  // included, honour --no-color too; a leaf adds its mode.
  output::Process().Choose({.noColor = run.context.flags.noColor});
  if (run.inv.usageError) return usageError(run, run.inv);
  if (run.inv.help) return printed(HelpPage(*run.tree, run.inv.command));
  if (run.context.flags.version) return printed(VersionText(run.context.programName));
  return dispatch(run);
}

}  // namespace kv::cli

/*
 * Builds help text from the command tree and resolves the words of a help request to a page.
 * HelpPage joins the description, the usage lines, the visible subcommands and the flag sections,
 * leaving out a section that has no entries. HelpTopic only picks the command and marks the
 * invocation as help; it draws nothing itself.
 */
#include "cmd/korvanta/help.hpp"

#include <algorithm>

#include <fmt/core.h>

namespace kv::cli {
namespace {

// Two columns, the first padded to its widest entry.
std::string columns(const std::vector<std::pair<std::string, std::string>>& rows) {
  // The width is taken over the whole list before a row is written. With "app" and "install" it is
  // 7, so "app" gets four spaces of padding before the three-space gap.
  size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  std::string out;
  for (const auto& [left, right] : rows) out += fmt::format("  {:<{}}   {}\n", left, width, right);
  return out;
}

std::string flagSection(const std::string& title, const std::vector<const CLI::Option*>& flags) {
  if (flags.empty()) return "";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const CLI::Option* flag : flags) {
    // Long-only flags line up under the long names of the others.
    std::string names = FlagNames(flag);
    if (flag->get_snames().empty()) names = "    " + names;
    rows.emplace_back(names, flag->get_description());
  }
  return "\n" + title + ":\n" + columns(rows);
}

// The root shows its path with [flags], a command without subcommands shows its parent's path
// followed by its use text, and a group below the root shows only the [command] line. A root with
// subcommands gets two lines.
std::string usage(const Tree& tree, const CLI::App* command, bool hasSubcommands) {
  const CommandInfo& info = tree.infoOf(command);
  const std::string path = CommandPath(command);
  std::string out = "Usage:\n";
  if (!command->get_parent()) {
    out += "  " + path + " [flags]\n";
  } else if (!hasSubcommands) {
    const std::string parent = CommandPath(command->get_parent());
    // A pass-through takes no flags after its name: they are handed on.
    out += "  " + parent + " " + info.use + (info.passThrough ? "" : " [flags]") + "\n";
  }
  if (hasSubcommands) out += "  " + path + " [command]\n";
  return out;
}

}  // namespace

std::string HelpPage(const Tree& tree, const CLI::App* command) {
  const CommandInfo& info = tree.infoOf(command);
  const auto subcommands = VisibleSubcommands(command);
  std::string out = (info.longText.empty() ? info.shortText : info.longText) + "\n\n";
  out += usage(tree, command, !subcommands.empty());
  if (!subcommands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const CLI::App* sub : subcommands) rows.emplace_back(sub->get_name(), sub->get_description());
    out += "\nAvailable Commands:\n" + columns(rows);
  }
  auto own = OwnFlags(command);
  auto global = GlobalFlags(command);
  // The root has no parent to inherit from, so its page lists the global flags among its own;
  // clearing the second list keeps them from being printed twice.
  if (!command->get_parent()) {
    own.insert(own.end(), global.begin(), global.end());
    global.clear();
  }
  out += flagSection("Flags", own);
  out += flagSection("Global Flags", global);
  if (!subcommands.empty()) {
    out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n", CommandPath(command));
  }
  return out;
}

// Looks up a path that grows by one word per step, while page stays on the last command found. For
// "help app strt" the lookup of "app strt" fails with page on app, so the error and its
// suggestions concern app's subcommands. A hidden command is answered as an unknown one, and no
// words at all give the root page.
Invocation HelpTopic(Tree& tree, const std::vector<std::string>& words) {
  CLI::App* page = &tree.root;
  std::vector<std::string> path;
  for (const auto& word : words) {
    path.push_back(word);
    CLI::App* next = tree.find(path);
    if (!next || tree.infoOf(next).hidden) return UnknownCommand(page, word);
    page = next;
  }
  Invocation inv;
  inv.command = page;
  inv.help = true;
  return inv;
}

std::string HelpCommandFor(const Tree& tree, const CLI::App* command) {
  if (!tree.infoOf(command).passThrough) return CommandPath(command) + " --help";
  std::string path = CommandPath(command);
  const std::string program = tree.root.get_name();
  // The path starts with the program name, so cutting that many characters keeps the leading
  // space: "korvanta app compose" loses 8 and leaves " app compose", giving "korvanta help app
  // compose".
  return program + " help" + path.substr(program.size());
}

}  // namespace kv::cli

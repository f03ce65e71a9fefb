#include "cmd/korvanta/parse.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/core.h>

namespace kv::cli {
namespace {

// The process arguments cut where the tool's own part ends.
struct Split {
  std::vector<std::string> tool;    // for the parser: flags and command words
  std::vector<std::string> handed;  // after "--", or after a pass-through command
  bool passThrough = false;         // handed on by a pass-through command
};

// A flag given as "--name value" takes the next word with it.
bool takesNextWord(const Tree& tree, const std::string& word) {
  if (word.find('=') != std::string::npos) return false;
  for (const CLI::Option* flag : tree.root.get_options()) {
    if (TakesValue(flag) && !flag->get_positional() && flag->check_name(word)) return true;
  }
  return false;
}

Split split(Tree& tree, const std::vector<std::string>& args) {
  Split s;
  std::vector<std::string> path;  // the command words so far
  bool inTree = true;             // later words may still name a subcommand
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") {
      s.handed.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      return s;
    }
    s.tool.push_back(word);
    if (word.size() > 1 && word[0] == '-') {
      if (takesNextWord(tree, word) && i + 1 < args.size()) s.tool.push_back(args[++i]);
      continue;
    }
    path.push_back(word);
    CLI::App* command = inTree ? tree.find(path) : nullptr;
    inTree = command != nullptr;
    if (command && tree.infoOf(command).passThrough) {
      s.handed.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      s.passThrough = true;
      return s;
    }
  }
  return s;
}

size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::vector<std::string> similarCommands(const CLI::App* command, const std::string& word) {
  std::vector<std::string> out;
  const std::string typed = lower(word);
  for (const CLI::App* sub : VisibleSubcommands(command)) {
    const std::string name = lower(sub->get_name());
    if (editDistance(typed, name) <= 2 || (!typed.empty() && name.starts_with(typed))) out.push_back(sub->get_name());
  }
  return out;
}

// The parser's own wording where a familiar one exists.
Error parserError(const CLI::ParseError& e) {
  const std::string text = e.what();
  // "--config: 1 required FILE missing"
  const auto colon = text.find(':');
  if (e.get_name() == "ArgumentMismatch" && text.starts_with("-") && text.ends_with(" missing") &&
      colon != std::string::npos) {
    return Error("flag needs an argument: " + text.substr(0, colon));
  }
  return Error(text);
}

// A word or flag that no command took, as the error it is.
Invocation unknownExtra(CLI::App* command, const std::string& extra) {
  if (extra.starts_with("--")) {
    return {command, {}, false, Error("unknown flag: " + extra.substr(0, extra.find('='))), {}};
  }
  if (extra.size() > 1 && extra[0] == '-') {
    return {command, {}, false, Error(fmt::format("unknown shorthand flag: '{}' in {}", extra[1], extra)), {}};
  }
  return UnknownCommand(command, extra);
}

}  // namespace

Invocation UnknownCommand(CLI::App* command, const std::string& word) {
  Error problem(fmt::format("unknown command \"{}\" for \"{}\"", word, CommandPath(command)));
  return {command, {}, false, problem, similarCommands(command, word)};
}

Invocation ParseCommandLine(Tree& tree, const std::vector<std::string>& args) {
  const Split s = split(tree, args);
  // The parser takes its arguments last first.
  std::vector<std::string> reversed(s.tool.rbegin(), s.tool.rend());
  Invocation inv;
  try {
    tree.root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    inv.help = true;
  } catch (const CLI::ParseError& e) {
    inv.command = tree.selected();
    inv.usageError = parserError(e);
    return inv;
  }
  inv.command = tree.selected();
  if (inv.help) return inv;
  if (auto extras = tree.root.remaining(true); !extras.empty()) return unknownExtra(inv.command, extras.front());
  if (s.passThrough) {
    inv.words = s.handed;
    if (inv.words.empty()) inv.usageError = Error("requires at least 1 arg(s), only received 0");
    return inv;
  }
  if (!s.handed.empty() && !tree.infoOf(inv.command).takesArgs) return UnknownCommand(inv.command, s.handed.front());
  inv.words = tree.words;
  inv.words.insert(inv.words.end(), s.handed.begin(), s.handed.end());
  return inv;
}

}  // namespace kv::cli

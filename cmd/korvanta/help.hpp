// Help pages, drawn from the command tree: a command's text, its usage, its
// subcommands, its own flags and the global flags every command takes.
#pragma once

#include <string>
#include <vector>

#include "cmd/korvanta/parse.hpp"
#include "cmd/korvanta/tree.hpp"

namespace kv::cli {

std::string HelpPage(const Tree& tree, const CLI::App* command);

// `help [command [subcommand]]`: the page of the command the words name, or
// the unknown-command error for the first word that names none.
Invocation HelpTopic(Tree& tree, const std::vector<std::string>& words);

// What a usage error of command points to: "korvanta app start --help", or
// for a pass-through, where --help is handed on, "korvanta help app compose".
std::string HelpCommandFor(const Tree& tree, const CLI::App* command);

}  // namespace kv::cli

// Shell completion scripts for bash, zsh and fish, generated from the
// command tree: every command, subcommand and flag the tree holds.
#pragma once

#include <optional>
#include <string>

#include "cmd/korvanta/tree.hpp"

namespace kv::cli {

// The script for the shell, or nothing for a shell it does not know.
std::optional<std::string> CompletionScript(const Tree& tree, const std::string& shell);

}  // namespace kv::cli

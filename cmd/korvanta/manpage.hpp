// The manual page, korvanta.1, generated from the command tree as roff, so
// that it lists exactly the commands and flags the executable takes.
#pragma once

#include <string>

#include "cmd/korvanta/tree.hpp"

namespace kv::cli {

std::string ManPage(const Tree& tree);

}  // namespace kv::cli

// How the tool shows progress on standard output: the full-screen display on
// a terminal, one plain line per change elsewhere (CI, Ansible, `| tee`, a
// log file), or only the final result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv::utils {

enum class OutputMode { Screen, Plain, Quiet };

// "screen", "plain" or "quiet"; "auto" (or nothing) chooses by the terminal.
std::optional<std::optional<OutputMode>> ParseOutputMode(std::string_view text);

// Set once from the command line; nothing set: Screen when standard output
// is a terminal and TERM is not "dumb", else Plain.
void SetOutputMode(std::optional<OutputMode> mode);
OutputMode CurrentOutputMode();

// Colour at all: NO_COLOR unset (any value turns it off) and TERM not
// "dumb". Each stream adds that it must be a terminal.
bool ColourAllowed();

// Colour on standard output: the screen display, and ColourAllowed.
bool ColourWanted();

// The width of the terminal on standard output; COLUMNS, or 80, when it is
// not a terminal or does not say.
int TerminalColumns();

// The text with every terminal escape sequence (colour, cursor, title) and
// any lone ESC removed.
std::string StripEscapes(std::string_view text);

}  // namespace kv::utils

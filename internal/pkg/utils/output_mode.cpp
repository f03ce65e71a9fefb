/*
 * Keeps one process-wide output mode behind a mutex and works out the rest from it, the
 * environment and the terminal. An explicit choice wins; without one, each query looks at standard
 * output and TERM afresh. Escape stripping stands apart and uses none of that state.
 */
#include "internal/pkg/utils/output_mode.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kv::utils {
namespace {

std::mutex mu;
std::optional<OutputMode> chosen;

bool dumbTerminal() {
  const char* term = std::getenv("TERM");
  return term && std::strcmp(term, "dumb") == 0;
}

constexpr char kEsc = '\x1b';

// Length of the escape sequence starting at text[i] (an ESC), up to the end
// of the text when it is cut off.
std::size_t escapeLength(std::string_view text, std::size_t i) {
  // For ESC [31m at i = 0, j is 2 after the bracket, passes the digits to 4 and takes the m to
  // reach 5, so five bytes are dropped.
  std::size_t j = i + 1;
  if (j >= text.size()) return 1;
  const char kind = text[j++];
  auto in = [&](char lo, char hi) { return j < text.size() && text[j] >= lo && text[j] <= hi; };
  if (kind == '[') {  // CSI: parameters, intermediates, one final byte
    while (in(0x30, 0x3f)) ++j;
    while (in(0x20, 0x2f)) ++j;
    if (in(0x40, 0x7e)) ++j;
    return j - i;
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {  // strings up to BEL or ESC '\'
    for (; j < text.size(); ++j) {
      if (text[j] == '\a') return j + 1 - i;
      if (text[j] == kEsc && j + 1 < text.size() && text[j + 1] == '\\') return j + 2 - i;
    }
    // Without a terminator, the rest of the text counts as part of the sequence.
    return j - i;
  }
  if (kind >= 0x20 && kind <= 0x2f) {  // e.g. ESC ( B: intermediates, then a final byte
    while (in(0x20, 0x2f)) ++j;
    if (in(0x30, 0x7e)) ++j;
    return j - i;
  }
  // A byte outside this range, such as a newline, is not part of a sequence: only the ESC goes and
  // the byte stays.
  return kind >= 0x30 && kind <= 0x7e ? 2 : 1;
}

}  // namespace

// The outer optional is empty for an unknown word; the inner one is empty for "auto", so callers
// must test the outer one first.
std::optional<std::optional<OutputMode>> ParseOutputMode(std::string_view text) {
  if (text == "auto" || text.empty()) return std::optional<OutputMode>();
  if (text == "screen") return std::optional<OutputMode>(OutputMode::Screen);
  if (text == "plain") return std::optional<OutputMode>(OutputMode::Plain);
  if (text == "quiet") return std::optional<OutputMode>(OutputMode::Quiet);
  return std::nullopt;
}

void SetOutputMode(std::optional<OutputMode> mode) {
  std::lock_guard lock(mu);
  chosen = mode;
}

OutputMode CurrentOutputMode() {
  std::lock_guard lock(mu);
  if (chosen) return *chosen;
  return ::isatty(STDOUT_FILENO) && !dumbTerminal() ? OutputMode::Screen : OutputMode::Plain;
}

bool ColourAllowed() { return std::getenv("NO_COLOR") == nullptr && !dumbTerminal(); }

bool ColourWanted() { return CurrentOutputMode() == OutputMode::Screen && ColourAllowed(); }

std::string StripEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == kEsc) {
      // Moves on by at least 1, so the loop ends even on a lone ESC.
      i += escapeLength(text, i);
    } else {
      out += text[i++];
    }
  }
  return out;
}

int TerminalColumns() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    const int n = std::atoi(columns);
    if (n > 0) return n;
  }
  return 80;
}

}  // namespace kv::utils

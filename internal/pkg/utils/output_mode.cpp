#include "internal/pkg/utils/output_mode.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cctype>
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

}  // namespace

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

bool ColourWanted() {
  return CurrentOutputMode() == OutputMode::Screen && std::getenv("NO_COLOR") == nullptr && !dumbTerminal();
}

std::string WithoutColour(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == ';')) ++j;
      if (j < text.size() && text[j] == 'm') {
        i = j;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace kv::utils

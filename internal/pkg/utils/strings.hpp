// Small text helpers shared by the components.
#pragma once

#include <string>
#include <string_view>

namespace kv::utils {

// The text without leading and trailing white space (" \t\n\v\f\r").
inline std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return "";
  const auto last = s.find_last_not_of(kSpace);
  return std::string(s.substr(first, last - first + 1));
}

// A compose file's value as the container receives it: docker-compose reads
// "$$" as one "$" (its escape for a dollar sign that is not a variable).
inline std::string ComposeEscapesUndone(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    out += value[i];
    if (value[i] == '$' && i + 1 < value.size() && value[i + 1] == '$') ++i;
  }
  return out;
}

// A path as one word of a systemd unit's command line: "%" is systemd's
// specifier sign, and a path with white space is quoted, so that it stays
// one word. A path without either is written as it is, so units written
// before read the same. REQUIRES: no control character, '"' or '\\' in
// `path` (the configuration refuses them).
inline std::string SystemdWord(std::string_view path) {
  std::string word;
  bool blank = false;
  for (const char c : path) {
    word += c == '%' ? std::string("%%") : std::string(1, c);
    blank = blank || c == ' ' || c == '\t';
  }
  return blank ? "\"" + word + "\"" : word;
}

}  // namespace kv::utils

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

}  // namespace kv::utils

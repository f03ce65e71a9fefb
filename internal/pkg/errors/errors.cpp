/*
 * Turns operating system errors and nested causes into one readable message.
 */
#include "internal/pkg/errors/errors.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace kv {

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text;
}

std::string FailureSentence(std::string_view lead, const std::string& cause) {
  // A cause shorter than the lead cannot repeat it, which also keeps cause[i] in range.
  bool repeats = cause.size() >= lead.size() && !lead.empty();
  for (std::size_t i = 0; repeats && i < lead.size(); ++i) {
    repeats = std::tolower(static_cast<unsigned char>(lead[i])) == std::tolower(static_cast<unsigned char>(cause[i]));
  }
  return std::string(lead) + (repeats ? cause.substr(lead.size()) : cause);
}

Error errnoError(std::string_view context) {
  // Copied first, because building the strings below may overwrite errno.
  const int err = errno;
  return Error(std::string(context) + ": " + errnoText(err));
}

}  // namespace kv

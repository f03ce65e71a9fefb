#include "internal/pkg/errors/errors.hpp"

#include <cerrno>
#include <cstring>

namespace kv {

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text;
}

Error errnoError(std::string_view context) {
  const int err = errno;
  return Error(std::string(context) + ": " + errnoText(err));
}

}  // namespace kv

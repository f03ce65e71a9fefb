/*
 * Names the user from the environment first, then from the user database by real uid.
 */
#include "internal/pkg/utils/user.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kv::utils {

std::string InvokingUser() {
  for (const char* name : {"SUDO_USER", "USER", "LOGNAME"})
    if (const char* v = std::getenv(name); v && *v) return v;
  const uid_t uid = ::getuid();
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no figure to suggest.
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // A uid without an entry also returns 0, with found left null.
  if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_name && *found->pw_name)
    return found->pw_name;
  return "uid " + std::to_string(uid);
}

}  // namespace kv::utils

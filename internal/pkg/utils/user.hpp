// Who runs the tool, as its records name them.
#pragma once

#include <string>

namespace kv::utils {

// The user behind sudo (SUDO_USER), else USER, else LOGNAME; where none is
// set (cron, a unit, a bare root shell) the name of the real uid in the user
// database, and "uid N" when it has none.
std::string InvokingUser();

}  // namespace kv::utils

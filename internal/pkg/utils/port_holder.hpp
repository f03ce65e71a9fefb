// Which program listens on a TCP port, for messages that tell the operator
// what to stop.
#pragma once

#include <optional>
#include <string>

namespace kv::utils {

// "<command name> (pid N)" of a process holding a listening TCP socket on the
// port (IPv4 or IPv6), or nothing when none can be read (no listener, or a
// process in another PID namespace or otherwise hidden from us).
std::optional<std::string> PortHolder(int port);

}  // namespace kv::utils

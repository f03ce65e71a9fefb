// Which program listens on a TCP port, for messages that tell the operator
// what to stop.
#pragma once

#include <optional>
#include <string>

namespace kv::utils {

struct PortListener {
  int pid = 0;
  std::string name;        // the command name (/proc/PID/comm)
  std::string executable;  // /proc/PID/exe, "" when it cannot be read

  // "<command name> (pid N)"
  std::string describe() const;
};

// A process holding a listening TCP socket on the port (IPv4 or IPv6), or
// nothing when none can be read (no listener, or a process in another PID
// namespace or otherwise hidden from us).
std::optional<PortListener> PortListenerOf(int port);

// PortListenerOf(port)->describe().
std::optional<std::string> PortHolder(int port);

}  // namespace kv::utils

// Whether a TCP port is free, and which program listens on it, for messages
// that tell the operator what to stop.
#pragma once

#include <optional>
#include <string>

namespace kv::utils {

// True when a TCP listener can be opened on every interface at the port.
bool CheckPortAvailable(int port);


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

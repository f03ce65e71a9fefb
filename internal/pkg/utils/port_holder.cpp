/*
 * Finds a port's listener in two steps: the kernel's TCP tables give the inodes of sockets
 * listening on the port, then a walk through /proc/PID/fd finds a process holding one of them. The
 * availability check uses none of this; it tries to bind and listen itself. Nothing is cached, so
 * an answer holds only for the moment it was taken.
 */
#include "internal/pkg/utils/port_holder.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fmt/format.h>

#include "internal/pkg/utils/fd.hpp"
#include <fstream>
#include <set>
#include <sstream>

namespace kv::utils {
namespace {

constexpr const char* kListenState = "0A";  // TCP_LISTEN in /proc/net/tcp

// Socket inodes listening on the port, from one /proc/net/tcp-style table.
void listeningInodes(const char* table, int port, std::set<std::string>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // The address looks like 00000000:1F90, with the port in hex after the last colon; 1F90 is
    // 8080.
    const auto colon = local.rfind(':');
    if (colon == std::string::npos || state != kListenState) continue;
    if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes.insert(inode);
  }
}

std::string commandName(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::string executableOf(const std::string& pid) {
  char target[4096];
  const ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The first process with a descriptor on one of the sockets.
std::optional<PortListener> ownerOf(const std::set<std::string>& inodes) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<PortListener> found;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    // Only the all-digit names in /proc are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string fdDir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    // The process may have ended since it was listed, or its descriptors may be closed to this
    // user; the search goes on with the next.
    if (!fds) continue;
    while (const dirent* fd = ::readdir(fds)) {
      char target[128];
      const ssize_t n = ::readlink((fdDir + "/" + fd->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      // readlink adds no terminating NUL, so the length comes from n. Of the 14 characters in the
      // example below, 9 are wrapping, which leaves the 5 from offset 8: 12345.
      const std::string link(target, static_cast<size_t>(n));
      // "socket:[12345]"
      if (link.rfind("socket:[", 0) == 0 && inodes.count(link.substr(8, link.size() - 9))) {
        found = PortListener{std::stoi(pid), commandName(pid), executableOf(pid)};
        break;
      }
    }
    ::closedir(fds);
    // Checked after closedir, so that both folders are closed on the way out.
    if (found) break;
  }
  ::closedir(proc);
  return found;
}

}  // namespace

std::string PortListener::describe() const { return fmt::format("{} (pid {})", name, pid); }

std::optional<std::string> PortHolder(int port) {
  auto listener = PortListenerOf(port);
  if (!listener) return std::nullopt;
  return listener->describe();
}

std::optional<PortListener> PortListenerOf(int port) {
  // One set for both tables, since a dual-stack listener shows up only in the tcp6 one.
  std::set<std::string> inodes;
  listeningInodes("/proc/net/tcp", port, inodes);
  listeningInodes("/proc/net/tcp6", port, inodes);
  // Inode 0 names no socket that a descriptor could link to.
  inodes.erase("0");
  if (inodes.empty()) return std::nullopt;
  return ownerOf(inodes);
}

bool CheckPortAvailable(int port) {
  if (port < 0 || port > 65535) return false;
  // ":port" listens on every interface; a dual-stack socket covers v4 and v6.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  // Falls back to IPv4 alone on hosts without IPv6.
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  Fd sock(fd);
  // Without SO_REUSEADDR, connections left in TIME_WAIT by a server that has just stopped would
  // make the port look taken.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    // Set explicitly because the system default may make IPv6 sockets v6-only, and IPv4 would then
    // go unchecked.
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    addr.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) return false;
  // With SO_REUSEADDR, bind can succeed beside another bound socket that is not listening, so
  // listen has the last word.
  return ::listen(fd, 1) == 0;
}

}  // namespace kv::utils

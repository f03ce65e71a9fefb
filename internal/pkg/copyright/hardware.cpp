#include "internal/pkg/copyright/hardware.hpp"
#include "internal/pkg/utils/files.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <map>
#include <vector>

namespace kv::copyright {
namespace {

int prefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const unsigned char* bytes = nullptr;
  size_t len = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    len = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    len = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < len; ++i) bits += __builtin_popcount(bytes[i]);
  return bits;
}

std::string addressText(const sockaddr* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

struct Interface {
  unsigned flags = 0;
  std::string mac;
  std::vector<std::string> addresses;
};

}  // namespace

Result<std::string> GetCPUInfo() {
  auto r = utils::ReadFile("/proc/cpuinfo");
  if (!r) return failWrap("failed to read CPU info", r.error());
  return r;
}

Result<std::string> GetMemoryInfo() {
  auto r = utils::ReadFile("/proc/meminfo");
  if (!r) return failWrap("failed to read memory info", r.error());
  return r;
}

Result<std::string> GetDiskInfo(utils::ProcessRunner& runner) {
  utils::Command cmd{.program = "lsblk",
                     .args = {"-d", "-n", "-o", "NAME,SERIAL"},
                     .stdoutMode = utils::Output::Capture,
                     .stderrMode = utils::Output::Discard};
  auto r = runner.run(cmd);
  if (!r) return failWrap("failed to get disk info", r.error());
  if (!r->ok()) return failWrap("failed to get disk info", Error(r->statusText()));
  return r->out;
}

Result<std::string> GetNetworkInfo() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return failWrap("failed to get network interfaces", errnoError("getifaddrs"));
  // getifaddrs lists packet entries (hardware addresses) first, in the
  // kernel's interface order; keep that order.
  std::vector<std::string> order;
  std::map<std::string, Interface> byName;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    std::string name = it->ifa_name;
    auto [pos, added] = byName.try_emplace(name);
    if (added) order.push_back(name);
    Interface& iface = pos->second;
    iface.flags = it->ifa_flags;
    if (!it->ifa_addr) continue;
    if (it->ifa_addr->sa_family == AF_PACKET) {
      auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
      std::string mac;
      for (int i = 0; i < ll->sll_halen; ++i) mac += fmt::format("{}{:02x}", i ? ":" : "", ll->sll_addr[i]);
      iface.mac = mac;
    } else if (it->ifa_addr->sa_family == AF_INET || it->ifa_addr->sa_family == AF_INET6) {
      iface.addresses.push_back(addressText(it->ifa_addr) + "/" + std::to_string(prefixLength(it->ifa_netmask)));
    }
  }
  freeifaddrs(list);
  std::string out;
  for (const auto& name : order) {
    const Interface& iface = byName[name];
    if (iface.flags & IFF_LOOPBACK) continue;
    out += iface.mac;
    for (const auto& a : iface.addresses) out += a;
  }
  if (out.empty()) return fail("no network information available");
  return out;
}

}  // namespace kv::copyright

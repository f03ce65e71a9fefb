// The facts that come from system calls: the disk, uname, the processors and
// the interfaces' addresses.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "internal/pkg/hostinfo/hostinfo.hpp"

namespace kv::hostinfo {
namespace {

// Any family but AF_INET is read as IPv6, so callers must pass only these two.
std::string numericAddress(const sockaddr* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  const void* raw = addr->sa_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(addr)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr);
  return inet_ntop(addr->sa_family, raw, buf, sizeof buf) ? buf : "";
}

// Valid only for an AF_INET6 address, as the cast is unchecked; ReadHostAddresses tests the family
// first.
bool ipv6LinkLocal(const sockaddr* addr) {
  const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
  return IN6_IS_ADDR_LINKLOCAL(&a) || IN6_IS_ADDR_MC_LINKLOCAL(&a);
}

}  // namespace

std::optional<DiskUsage> ReadDiskUsage(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return std::nullopt;
  // Block counts are in units of f_frsize; f_bsize serves when that is zero.
  const std::uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
  // Capped so that the unsigned subtraction below cannot wrap to a huge used size.
  const std::uint64_t freeBlocks = fs.f_bfree > fs.f_blocks ? fs.f_blocks : fs.f_bfree;
  // Used is derived from all free blocks, available only from those open to ordinary users, so the
  // two may add up to less than the size.
  return DiskUsage{fs.f_blocks * unit, (fs.f_blocks - freeBlocks) * unit, fs.f_bavail * unit};
}

std::string HumanSize(std::uint64_t bytes) {
  // df's arithmetic: divide by 1024 while the amount allows, keeping the
  // tenths and whether anything below them was cut off, then round up.
  constexpr std::uint64_t kBase = 1024;
  constexpr const char* kPrefixes = "KMGTPEZY";
  std::uint64_t amount = bytes;
  unsigned tenths = 0, rest = 0;  // rest: 0 exact, 1 below half, 2 half, 3 above half
  // -1 means plain bytes without a suffix; otherwise it indexes kPrefixes.
  int exponent = -1;
  while (amount >= kBase && exponent < 7) {
    // The tenths of the previous pass are carried in, so precision lost by the division still
    // counts: 1537 gives amount 1, tenths 5 and rest 1, printed as 1.6K.
    const std::uint64_t r10 = (amount % kBase) * 10 + tenths;
    const std::uint64_t r2 = (r10 % kBase) * 2 + (rest >> 1);
    amount /= kBase;
    tenths = static_cast<unsigned>(r10 / kBase);
    rest = r2 < kBase ? (r2 != 0) + (rest != 0) : 2 + (kBase < r2 + rest);
    ++exponent;
  }
  std::string decimal;
  if (exponent >= 0 && amount < 10) {
    if (rest > 0) {
      rest = 0;
      // Rounding up may carry into the whole part: 10188 is 9 with tenths 9 and a rest, which
      // becomes 10 and prints as 10K without a decimal.
      if (++tenths == 10) {
        ++amount;
        tenths = 0;
      }
    }
    if (amount < 10) {
      decimal = "." + std::to_string(tenths);
      // Cleared so that the final rounding step does not count the printed tenths again.
      tenths = 0;
    }
  }
  // Rounding up can reach the next unit: 1048575 comes here as 1023K and a remainder, turns into
  // 1024K and prints as 1.0M.
  if (tenths + rest > 0 && ++amount == kBase && exponent >= 0 && exponent < 7) {
    ++exponent;
    amount = 1;
    decimal = ".0";
  }
  return std::to_string(amount) + decimal + (exponent >= 0 ? std::string(1, kPrefixes[exponent]) : "");
}

std::string UsePercent(const DiskUsage& usage) {
  // Blocks reserved for root are left out of the total, so the share reaches 100% when ordinary
  // users have no room left.
  const std::uint64_t total = usage.usedBytes + usage.availableBytes;
  if (total == 0) return "-";
  // In whole hundredths the product fits: no file system holds 2^57 bytes.
  const std::uint64_t u100 = usage.usedBytes * 100;
  // Adds one when the division leaves a remainder: 1 used and 2 available give 100 / 3 = 33, shown
  // as 34%.
  return std::to_string(u100 / total + (u100 % total != 0)) + "%";
}

Uname ReadUname() {
  utsname u{};
  if (::uname(&u) != 0) return {};
  return {u.nodename, u.machine};
}

int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails when the kernel's mask is larger than cpu_set_t; the online count then stands
  // in.
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 0;
}

std::vector<std::string> HostAddresses(const std::vector<InterfaceAddress>& all) {
  std::vector<std::string> out;
  for (const auto& a : all) {
    // Only IPv6 link-local addresses are dropped, and an empty text marks an address that could
    // not be converted.
    if (!a.up || a.loopback || (a.ipv6 && a.linkLocal) || a.text.empty()) continue;
    out.push_back(a.text);
  }
  return out;
}

std::vector<std::string> ReadHostAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<InterfaceAddress> all;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // An interface may be listed with no address at all, so the pointer is tested before its
    // family is read.
    if (!it->ifa_addr || (it->ifa_addr->sa_family != AF_INET && it->ifa_addr->sa_family != AF_INET6)) continue;
    const bool v6 = it->ifa_addr->sa_family == AF_INET6;
    all.push_back({.up = (it->ifa_flags & IFF_UP) != 0,
                   .loopback = (it->ifa_flags & IFF_LOOPBACK) != 0,
                   .ipv6 = v6,
                   .linkLocal = v6 && ipv6LinkLocal(it->ifa_addr),
                   .text = numericAddress(it->ifa_addr)});
  }
  ::freeifaddrs(list);
  return HostAddresses(all);
}

}  // namespace kv::hostinfo

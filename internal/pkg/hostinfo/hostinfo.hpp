// Host facts read from the kernel and its files, never from a program: a
// minimal server image may lack lscpu, curl or a hostname that knows -I, but
// every kernel has /proc, statvfs, uname and getifaddrs.
//
// Each fact has a pure parser over the file's text (or the call's result) and
// a thin reader beside it. Readers never fail: a fact that cannot be read is
// empty (nullopt, "", 0, no addresses).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::hostinfo {

// MemTotal and MemAvailable of /proc/meminfo, in KiB as the kernel writes them.
struct Memory {
  std::uint64_t totalKiB = 0;
  std::uint64_t availableKiB = 0;
};
// nullopt without a MemTotal line. Kernels before 3.14 have no MemAvailable;
// MemFree stands in for it there.
[[nodiscard]] std::optional<Memory> ParseMeminfo(std::string_view text);
[[nodiscard]] std::optional<Memory> ReadMemory();

// The processor's model name and how many processors /proc/cpuinfo lists.
// x86 names the model on each "model name" line; arm64 only gives the
// implementer and part numbers, which are named from a table of the common
// cores (as lscpu names them); an unknown part gives no model.
struct CPUInfo {
  std::string model;
  int processors = 0;
};
[[nodiscard]] CPUInfo ParseCPUInfo(std::string_view text);
[[nodiscard]] CPUInfo ReadCPUInfo();
// The processors this process may run on (as nproc counts them); 0 unknown.
[[nodiscard]] int UsableProcessors();

// The value of `key` in os-release text: single or double quotes removed,
// backslash escapes of a double-quoted value undone. nullopt when absent.
[[nodiscard]] std::optional<std::string> OSReleaseValue(std::string_view text, std::string_view key);
// PRETTY_NAME of /etc/os-release, or of /usr/lib/os-release when the first is
// missing; "" when neither names one.
[[nodiscard]] std::string ReadOSPrettyName();

// A file system's size, the part in use and the part an unprivileged user may
// still fill, in bytes (df's Size, Used and Avail).
struct DiskUsage {
  std::uint64_t sizeBytes = 0;
  std::uint64_t usedBytes = 0;
  std::uint64_t availableBytes = 0;
};
[[nodiscard]] std::optional<DiskUsage> ReadDiskUsage(const std::string& path);
// A size as `df -h` writes it: powers of 1024, rounded up, one decimal below
// ten ("3.9G", "20G", "512K", "0").
[[nodiscard]] std::string HumanSize(std::uint64_t bytes);
// The used share as `df` writes it ("26%", rounded up); "-" for an empty file system.
[[nodiscard]] std::string UsePercent(const DiskUsage& usage);

// uname(2): the node name and the machine ("x86_64", "aarch64").
struct Uname {
  std::string hostName;
  std::string machine;
};
[[nodiscard]] Uname ReadUname();

// One address of one interface, as getifaddrs lists it.
struct InterfaceAddress {
  bool up = false;
  bool loopback = false;
  bool ipv6 = false;
  bool linkLocal = false;  // fe80::/10 or ff02::/16
  std::string text;        // numeric form
};
// The host's addresses as `hostname -I` prints them: every address of an
// interface that is up, in the kernel's order, except loopback interfaces and
// IPv6 link-local addresses.
[[nodiscard]] std::vector<std::string> HostAddresses(const std::vector<InterfaceAddress>& all);
[[nodiscard]] std::vector<std::string> ReadHostAddresses();

}  // namespace kv::hostinfo

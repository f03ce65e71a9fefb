/*
 * Reads facts that identify the host from small files under /etc, /var, /sys and /run, and gives
 * an error when a fact comes out empty. The disk serial takes the longest path: the device number
 * of "/" leads to a /sys folder, that to the whole disk beneath, and that to a serial from /sys or
 * udev's record. The functions share no state and can be called in any order.
 */
#include "internal/pkg/copyright/hardware.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "internal/pkg/utils/files.hpp"
#include "internal/pkg/utils/strings.hpp"

namespace kv::copyright {
namespace {

namespace fs = std::filesystem;

// A one-line /sys or /etc file, trimmed; "" when missing or unreadable.
std::string readTrimmed(const fs::path& path) {
  auto text = utils::ReadFile(path.string());
  return text ? utils::TrimSpace(*text) : "";
}

// The whole disk under a block device's /sys folder: a partition's parent,
// and through device-mapper or md layers the first device beneath.
fs::path wholeDisk(fs::path dev) {
  std::error_code ec;
  // For "/" on dm-0 over sda3, the first round moves to sda3, and the second steps up to sda and
  // returns it, as nothing lies below. The limit of eight rounds bounds the walk; running out
  // gives an empty path.
  for (int depth = 0; depth < 8; ++depth) {
    if (fs::exists(dev / "partition", ec)) dev = dev.parent_path();
    std::vector<fs::path> below;
    for (const auto& e : fs::directory_iterator(dev / "slaves", ec)) below.push_back(e.path());
    if (below.empty()) return dev;
    // Directory order is unspecified, so sorting makes the choice among several devices
    // repeatable.
    std::sort(below.begin(), below.end());
    // Entries in slaves are links; only the resolved path has the disk as a partition's parent.
    dev = fs::canonical(below.front(), ec);
    if (ec) return {};
  }
  return {};
}

std::string diskSerial(const fs::path& disk, const std::string& devNumbers) {
  for (const char* file : {"device/serial", "serial", "device/wwid"}) {
    if (std::string s = readTrimmed(disk / file); !s.empty()) return s;
  }
  // SATA and SCSI disks name their serial only through udev's inquiry.
  auto record = utils::ReadFile("/run/udev/data/b" + devNumbers);
  return record ? SerialFromUdevRecord(*record) : "";
}

}  // namespace

Result<std::string> GetMachineID() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (std::string id = readTrimmed(path); !id.empty()) return id;
  }
  return fail("failed to read the machine ID");
}

Result<std::string> GetProductUUID() {
  std::string uuid = readTrimmed("/sys/class/dmi/id/product_uuid");
  if (uuid.empty()) return fail("failed to read the product UUID");
  return uuid;
}

Result<std::string> GetDiskInfo() {
  struct stat root {};
  if (::stat("/", &root) != 0) return failWrap("failed to get disk info", errnoError("stat /"));
  const std::string numbers = std::to_string(major(root.st_dev)) + ":" + std::to_string(minor(root.st_dev));
  std::error_code ec;
  // Resolved for the same reason: wholeDisk climbs by parent folder.
  const fs::path dev = fs::canonical("/sys/dev/block/" + numbers, ec);
  if (ec) return fail("failed to get disk info: / is on no block device");
  const fs::path disk = wholeDisk(dev);
  if (disk.empty()) return fail("failed to get disk info: no disk under " + dev.string());
  const std::string diskNumbers = readTrimmed(disk / "dev");
  // Udev's record is looked up by the disk's own number, such as 8:0, rather than that of a
  // partition on it, such as 8:3.
  const std::string serial = diskSerial(disk, diskNumbers.empty() ? numbers : diskNumbers);
  if (serial.empty()) return fail("failed to get disk info: " + disk.filename().string() + " tells no serial");
  // The line feed is part of the value that gets hashed, so dropping it would change the host
  // identifier.
  return serial + "\n";
}

Result<std::string> GetNetworkInfo() {
  // Bridges, veths and tunnels come and go with containers and have made-up
  // addresses; an interface with a device behind it is hardware.
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/sys/class/net", ec)) {
    if (fs::exists(e.path() / "device", ec)) names.push_back(e.path().filename().string());
  }
  // The addresses are joined without a separator, so their order shapes the result and must not
  // follow the listing's.
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& name : names) {
    const std::string mac = readTrimmed(fs::path("/sys/class/net") / name / "address");
    if (!mac.empty() && mac != "00:00:00:00:00:00") out += mac;
  }
  if (out.empty()) return fail("no network information available");
  return out;
}

std::string SerialFromUdevRecord(std::string_view record) {
  std::string full;
  while (!record.empty()) {
    const auto nl = record.find('\n');
    const std::string_view line = record.substr(0, nl);
    if (line.starts_with("E:ID_SERIAL_SHORT=")) return utils::TrimSpace(line.substr(18));
    // Kept only as a fallback, since a short serial may still follow: "E:ID_SERIAL=DISK_X1" and
    // then "E:ID_SERIAL_SHORT=X1" gives "X1".
    if (line.starts_with("E:ID_SERIAL=") && full.empty()) full = utils::TrimSpace(line.substr(12));
    if (nl == std::string_view::npos) break;
    record.remove_prefix(nl + 1);
  }
  return full;
}

}  // namespace kv::copyright

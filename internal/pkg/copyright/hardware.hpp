// The host facts hashed into the host identifier: the ones that stay the same
// from run to run and boot to boot on one host, each read from /etc, /sys or
// /proc without starting a program.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/errors/errors.hpp"

namespace kv::copyright {

// The machine ID systemd or dbus wrote at the first boot (/etc/machine-id,
// else /var/lib/dbus/machine-id), trimmed.
[[nodiscard]] Result<std::string> GetMachineID();
// The firmware's product UUID (/sys/class/dmi/id/product_uuid; root only).
[[nodiscard]] Result<std::string> GetProductUUID();
// The serial number of the disk holding "/", as the kernel or udev knows it,
// and a line feed. Not its name: sda and sdb may swap at the next boot. An
// error when / is on no disk (overlay, tmpfs) or the disk tells no serial.
[[nodiscard]] Result<std::string> GetDiskInfo();
// The hardware addresses of the host's physical interfaces (those backed by
// a device), in name order: what is left when none of the above can be read.
[[nodiscard]] Result<std::string> GetNetworkInfo();

// A serial number from a udev database record: ID_SERIAL_SHORT, else
// ID_SERIAL; "" when it has neither.
[[nodiscard]] std::string SerialFromUdevRecord(std::string_view record);

}  // namespace kv::copyright

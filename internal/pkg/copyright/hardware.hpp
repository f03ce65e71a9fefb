// Hardware facts hashed into the host identifier.
#pragma once

#include <string>

#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/utils/process.hpp"

namespace kv::copyright {

[[nodiscard]] Result<std::string> GetCPUInfo();
[[nodiscard]] Result<std::string> GetMemoryInfo();
[[nodiscard]] Result<std::string> GetDiskInfo(utils::ProcessRunner& runner = utils::defaultRunner());
[[nodiscard]] Result<std::string> GetNetworkInfo();

}  // namespace kv::copyright

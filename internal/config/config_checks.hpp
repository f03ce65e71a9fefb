// The rules a loaded configuration must meet (validateConfig in config.hpp),
// and the one rule Load applies before defaults are filled.
#pragma once

#include "internal/pkg/errors/errors.hpp"

namespace kv::config {

// registry.port as the file gives it. Defaults replace a port of 0, which
// they take for an absent key, so Load checks a given 0 here; the message is
// that of any port out of range.
[[nodiscard]] Status validateGivenRegistryPort(long long port);

}  // namespace kv::config

// Configurations for component tests, which set the fields they need one by
// one on an otherwise empty record.
#pragma once

#include "internal/config/config.hpp"

namespace kv::testing {

// Empty but for the local registry's port, which every address of the
// registry is made from.
inline config::Config withRegistryPort(long long port) {
  config::Config c;
  c.Registry.Port = port;
  return c;
}

}  // namespace kv::testing

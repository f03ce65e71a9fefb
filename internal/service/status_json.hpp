// The host's state as one JSON document, for scripts and configuration
// management: which components are installed (version, service state), the
// images in the local registry, whether the registry and the database answer,
// and each validation check with its result.
#pragma once

#include <nlohmann/json.hpp>

#include "internal/config/config.hpp"
#include "internal/pkg/utils/system.hpp"

namespace kv::service {

// The document; "ok" is true exactly when every check passed.
nlohmann::ordered_json HostStatusJSON(const config::Config& config, utils::ProcessRunner& runner);

}  // namespace kv::service

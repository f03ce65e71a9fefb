// File digests, read in pieces so that a large archive is never held whole.
#pragma once

#include <string>

#include "internal/pkg/errors/errors.hpp"

namespace kv::utils {

// The SHA-256 of the file's bytes, lower-case hexadecimal.
[[nodiscard]] Result<std::string> Sha256File(const std::string& path);

}  // namespace kv::utils

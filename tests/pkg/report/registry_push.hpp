// Fills a real registry over its HTTP API without an engine: a tiny config
// blob and a schema 2 manifest per tag.
#pragma once

#include <string>

#include "internal/pkg/errors/errors.hpp"

namespace kv::testing {

// Pushes name:tag to the registry at base ("http://127.0.0.1:5000").
[[nodiscard]] Status PushImage(const std::string& base, const std::string& name, const std::string& tag);

}  // namespace kv::testing

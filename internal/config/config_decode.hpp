// Reading a parsed configuration document into the record: keys compared
// without regard to case, values converted leniently where that is clean.
#pragma once

#include <yaml-cpp/yaml.h>

#include "internal/config/config.hpp"

namespace kv::config {

// A copy of the document with every mapping key folded to lower case.
YAML::Node foldKeys(const YAML::Node& in);

// Fills the record's fields from the folded document; the checksums map is
// read from the original, whose keys are file paths taken as written.
[[nodiscard]] Status decode(const YAML::Node& folded, const YAML::Node& original, Config& c);

// Whether the document gives section.key a value (present and not null).
bool given(const YAML::Node& folded, const char* section, const char* key);

}  // namespace kv::config

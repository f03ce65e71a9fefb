// The notes a written configuration file carries for the operator who opens
// it: what each section is for, and the keys an online install needs shown
// commented out with an example where the file does not set them.
#pragma once

#include <string>

#include "internal/config/config.hpp"

namespace kv::config {

// The emitted YAML of c with those comments added; loading the result gives
// the same configuration.
std::string Annotated(const std::string& yaml, const Config& c);

}  // namespace kv::config

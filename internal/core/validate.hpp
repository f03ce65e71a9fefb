// Checks that an installation is in place where the configuration puts it:
// files, services, tools and the local image registry.
#pragma once

#include <string>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/output/output.hpp"
#include "internal/pkg/utils/process.hpp"

namespace kv::core {

struct ValidationResult {
  bool ok = false;                  // exactly when errors is empty
  std::vector<std::string> errors;  // in the order found
};

// Runs every check, never stopping early: the paths the configuration puts
// files at, jq on PATH, the configured docker and registry services, git,
// and the local registry's catalog at the configured port, the programs run
// through `runner`. Prints nothing.
[[nodiscard]] ValidationResult CheckInstallation(utils::ProcessRunner& runner, const config::Config& config);
// The same checks; when anything is missing, prints "\nValidation Errors:"
// and one "• message" line per error to `out`.
[[nodiscard]] ValidationResult ValidateInstallation(utils::ProcessRunner& runner, output::Output& out,
                                                    const config::Config& config);

// The five rows a validation is shown in, in order, and the row a
// validation message belongs to.
inline constexpr const char* kValidationRows[] = {"Docker", "Docker Compose", "Registry", "JQ", "System Dependencies"};
std::string ValidationRowFor(const std::string& message);

// jq found on PATH and answering --version.
[[nodiscard]] Status validateJQ(utils::ProcessRunner& runner);

}  // namespace kv::core

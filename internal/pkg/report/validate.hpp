// Checks that an installation is in place: files, services, tools and the
// local image registry.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/utils/system.hpp"

namespace kv::report {

struct ValidationResult {
  bool ok = false;                  // exactly when errors is empty
  std::vector<std::string> errors;  // in the order found
};

// Runs every check, never stopping early: the installed paths, jq on PATH,
// the docker and registry services, git, and the local registry's catalog
// (127.0.0.1:5000, whatever port is configured). When anything is missing,
// prints "\nValidation Errors:" and one "• message" line per error.
[[nodiscard]] ValidationResult ValidateInstallation();
// Same with the runner for systemctl, git and jq, the printed list going to
// `out`, and another registry base ("http://host:port").
[[nodiscard]] ValidationResult ValidateInstallation(utils::ProcessRunner& runner, std::ostream& out,
                                                    const std::string& registryBase);

// jq found on PATH and answering --version.
[[nodiscard]] Status validateJQ(utils::ProcessRunner& runner);

}  // namespace kv::report

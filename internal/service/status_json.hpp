// The host's state as one JSON document, for scripts and configuration
// management: which components are installed (version, service state), the
// images in the local registry, whether the registry and the database answer,
// and each validation check with its result.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/config/config.hpp"
#include "internal/core/report.hpp"
#include "internal/pkg/utils/process.hpp"

namespace kv::service {

// The document; "ok" is true exactly when every check passed. The project
// is read as the text report reads it, through `database`; what it fails is
// in project.failures, for the report to weigh (an install does not).
nlohmann::ordered_json HostStatusJSON(const config::Config& config, utils::ProcessRunner& runner,
                                      core::ReportManager& database);

// The audit log as the report tells it: whether it can be written (and why
// not), and the last operation with its result.
nlohmann::ordered_json AuditStatusJSON(const std::string& path);

// The same for the text report: "Last change:" and "Writable:" rows.
std::vector<std::pair<std::string, std::string>> AuditRows(const nlohmann::ordered_json& status);

// What an install may change on the host: each component's installed
// version and service state, the images in the local registry and the
// digest of each generated file. Two equal fingerprints taken around an
// install mean it changed nothing.
nlohmann::ordered_json HostFingerprint(const config::Config& config, utils::ProcessRunner& runner);

}  // namespace kv::service

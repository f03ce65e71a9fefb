// `audit` and `audit verify`: reading the audit log.
#pragma once

#include <string>
#include <vector>

#include "cmd/korvanta/tree.hpp"
#include "internal/pkg/audit/audit.hpp"

namespace kv::cli {

// The table of the last operations, each row at most 80 columns.
std::string OperationsTable(const std::vector<audit::Operation>& ops);

int AuditList(const Flags& flags);
int AuditVerify();

}  // namespace kv::cli

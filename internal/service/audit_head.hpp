// The audit log's head kept in the host record: the chain of the log shows a
// line removed or changed anywhere but at its end; lines cut from the end
// are found only against a copy of the last line's digest kept elsewhere.
#pragma once

#include <string>

#include "internal/pkg/audit/audit.hpp"
#include "internal/pkg/errors/errors.hpp"

namespace kv::service {

// After `line` was appended to the log at auditPath: the record at
// recordPath keeps its digest and how many lines the log holds now (counted
// again whenever the record's head is not the line before it). Nothing is
// written where there is no record: none is kept before an install.
[[nodiscard]] Status KeepAuditHead(const std::string& recordPath, const std::string& auditPath,
                                   const audit::Appended& line);

}  // namespace kv::service

#include "internal/service/audit_head.hpp"

#include "internal/pkg/audit/audit.hpp"
#include "internal/pkg/record/record.hpp"

namespace kv::service {

Status KeepAuditHead(const std::string& recordPath, const std::string& auditPath, const std::string& digest) {
  KV_ASSIGN_OR_RETURN(auto loaded, record::Load(recordPath));
  if (!loaded) return {};
  record::HostRecord r = std::move(*loaded);
  std::uint64_t lines = 0;
  if (r.auditHead) {
    lines = r.auditHead->lines + 1;
  } else {
    KV_ASSIGN_OR_RETURN(lines, audit::CountLines(auditPath));
  }
  r.auditHead = record::AuditHead{digest, lines};
  return record::Save(recordPath, std::move(r));
}

}  // namespace kv::service

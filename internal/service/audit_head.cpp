#include "internal/service/audit_head.hpp"

#include "internal/pkg/record/record.hpp"

namespace kv::service {

Status KeepAuditHead(const std::string& recordPath, const std::string& auditPath, const audit::Appended& line) {
  KV_ASSIGN_OR_RETURN(auto loaded, record::Load(recordPath));
  if (!loaded) return {};
  record::HostRecord r = std::move(*loaded);
  std::uint64_t lines = 0;
  // Counting on from the kept head holds only while it is the line just
  // before: lines appended without touching the record (a run refused by the
  // host lock) or a head an older copy of the record put back are counted.
  if (r.auditHead && r.auditHead->sha256 == line.prev) {
    lines = r.auditHead->lines + 1;
  } else {
    KV_ASSIGN_OR_RETURN(lines, audit::CountLines(auditPath));
  }
  r.auditHead = record::AuditHead{line.sha256, lines};
  return record::Save(recordPath, std::move(r));
}

}  // namespace kv::service

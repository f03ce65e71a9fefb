// MySQL and MariaDB, through the mysql client and dump program of the
// service's own image, logged in as root.
#pragma once

#include "internal/core/database_client.hpp"

namespace kv::core {

class MySQLClient : public DatabaseClient {
 public:
  MySQLClient(DatabaseTarget target, utils::ProcessRunner& runner) : DatabaseClient(std::move(target), runner) {}

  Status Ping() override;
  Result<std::vector<std::string>> ApplicationDatabases() override;
  Result<DumpSummary> Dump(const std::vector<std::string>& databases, const DumpSink& sink) override;
  Status Load(const DumpSource& source, const std::string& what) override;
  Status Drop(const std::vector<std::string>& databases) override;
  Result<bool> HoldsRows(const std::vector<std::string>& databases) override;
  Result<std::vector<std::int64_t>> CountRows(const std::vector<std::string>& tables,
                                             const std::vector<std::string>& databases) override;
  // MySQL keeps its accounts in a schema of its own, never in a dump.
  Status EnsureRoles(const std::vector<std::string>&) override { return {}; }
  bool SystemDatabase(const std::string& name) const override;

 private:
  utils::Command exec(std::vector<std::string> args, bool input = false) const;
};

}  // namespace kv::core

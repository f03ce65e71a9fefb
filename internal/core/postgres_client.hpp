// PostgreSQL, through psql and pg_dump of the service's own image, logged in
// over the container's loopback as the service's user with its password
// (PGPASSWORD), as an application would: the local socket's trust is not
// something every image grants.
#pragma once

#include "internal/core/database_client.hpp"

namespace kv::core {

class PostgresClient : public DatabaseClient {
 public:
  PostgresClient(DatabaseTarget target, utils::ProcessRunner& runner) : DatabaseClient(std::move(target), runner) {}

  Status Ping() override;
  Result<std::vector<std::string>> ApplicationDatabases() override;
  Result<DumpSummary> Dump(const std::vector<std::string>& databases, const DumpSink& sink) override;
  Status Load(const DumpSource& source, const std::string& what) override;
  Status Drop(const std::vector<std::string>& databases) override;
  Result<bool> HoldsRows(const std::vector<std::string>& databases) override;
  Result<std::vector<std::int64_t>> CountRows(const std::vector<std::string>& tables,
                                             const std::vector<std::string>& databases) override;
  Status EnsureRoles(const std::vector<std::string>& roles) override;
  bool SystemDatabase(const std::string& name) const override;

 private:
  // psql in `database`, the SQL on standard input.
  utils::Command psql(const std::string& database, const std::string& sql) const;
  utils::Command program(std::vector<std::string> args) const;
  [[nodiscard]] Result<std::string> query(const std::string& database, const std::string& sql, const std::string& what);
  [[nodiscard]] Result<std::vector<std::string>> existing(const std::vector<std::string>& databases);
};

// A database name as a connection string takes it: whatever it holds, it
// stays a name ("dbname='...'").
std::string PgConnInfo(const std::string& database);
// An identifier of SQL: double-quoted, a quote doubled.
std::string PgQuoted(const std::string& name);
// A text value of SQL made from hexadecimal, whatever the server's settings.
std::string PgText(const std::string& text);

}  // namespace kv::core

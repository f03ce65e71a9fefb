// `app reload`: runs every statement of app/*.sql against a database service
// of the project, logged in as its image's own variables say: MySQL and
// MariaDB statement by statement through the client library (at the port the
// service publishes, else its container's address), PostgreSQL file by file
// through the psql of its own container.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/project.hpp"
#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/logger/logger.hpp"
#include "internal/pkg/utils/process.hpp"

namespace kv::core {

// The statements of a script, each trimmed, in order. A ";" ends a statement
// only outside quotes ('', "", ``) and comments (#, "-- ", /* */); pieces
// holding nothing but comments and blanks are dropped. Executable comments
// (/*! */, /*M! */) are statements of their own, as mysqldump writes them.
std::vector<std::string> SplitSQLStatements(std::string_view script);

// The statement as it may appear in a log line: the string literals of one
// that sets a credential (IDENTIFIED BY, PASSWORD) are masked.
std::string StatementForLog(std::string_view statement);

class SQLManager {
 public:
  SQLManager(std::shared_ptr<logger::Logger> logger, ProjectOptions source = {},
             utils::ProcessRunner& runner = utils::DefaultRunner());

  // Runs every statement of every file against the database service named
  // (the only one when none is), going on past failures; fails at the end,
  // with how many of how many, when any file or statement failed.
  [[nodiscard]] Status ExecuteSQLFiles(const std::string& service = "");

 private:
  // host and port of the service's MySQL protocol port.
  [[nodiscard]] std::pair<std::string, unsigned> endpoint(const Project& project, const std::string& service);
  [[nodiscard]] Status runMySQL(const Project& project, const DatabaseService& db,
                                const std::vector<std::string>& files);
  [[nodiscard]] Status runPostgreSQL(const Project& project, const DatabaseService& db,
                                     const std::vector<std::string>& files);

  std::shared_ptr<logger::Logger> logger_;
  ProjectOptions source_;
  utils::ProcessRunner& runner_;
};

}  // namespace kv::core

// `app reload`: runs every statement of app/*.sql against the application's
// MySQL service, published on 127.0.0.1:3306, as root with the password kept
// in docker-compose.yml.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/logger/logger.hpp"

namespace kv::core {

// What the reload reads from docker-compose.yml: the mysql service's
// environment, written as a map. A missing key leaves its field empty.
struct DockerCompose {
  std::string MySQLRootPassword;  // services.mysql.environment.MYSQL_ROOT_PASSWORD
  std::string MySQLDatabase;      // services.mysql.environment.MYSQL_DATABASE
};

// Fails with the YAML reader's message, or when a key on the path above holds
// something other than what the path needs (a list where a map belongs).
[[nodiscard]] Result<DockerCompose> ParseDockerCompose(const std::string& text);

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
  explicit SQLManager(std::shared_ptr<logger::Logger> logger);

  // Runs every statement of every file, going on past failures; fails at the
  // end, with how many of how many, when any file or statement failed.
  [[nodiscard]] Status ExecuteSQLFiles();

 private:
  std::shared_ptr<logger::Logger> logger_;
};

}  // namespace kv::core

// What a backup asks of one database server, whichever engine it runs: its
// application databases, a dump of them, a load, a drop, whether they hold
// rows and how many each table holds. Every program runs inside the
// service's own container with the programs of its own image; the password
// reaches them through the docker client's environment, never an argument.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/project.hpp"
#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/utils/process.hpp"

namespace kv::core {

// A running database container and how to log in to it.
struct DatabaseTarget {
  std::string service;
  DatabaseEngine engine = DatabaseEngine::MySQL;
  std::string container;
  std::string image;
  DatabaseLogin login;
};

// What a dump held, learnt from its own stream.
struct DumpSummary {
  std::uint64_t bytes = 0;
  std::map<std::string, std::uint64_t> tables;  // "database.table" -> rows
  std::vector<std::string> databases;
  std::string serverVersion;
  std::vector<std::string> roles;  // roles the dump names (PostgreSQL)
};

using DumpSink = std::function<Status(std::string_view)>;
using DumpSource = std::function<Result<std::size_t>(char*, std::size_t)>;

class DatabaseClient {
 public:
  // The client for the target's engine.
  static std::unique_ptr<DatabaseClient> For(DatabaseTarget target, utils::ProcessRunner& runner);
  virtual ~DatabaseClient() = default;

  const DatabaseTarget& Target() const { return target_; }

  // One try at a query; the caller waits and retries.
  [[nodiscard]] virtual Status Ping() = 0;
  // The databases that are the application's, never the server's own.
  [[nodiscard]] virtual Result<std::vector<std::string>> ApplicationDatabases() = 0;
  // A consistent dump of `databases` into `sink`; fails unless every dump
  // program exited 0 and reached its completion trailer.
  [[nodiscard]] virtual Result<DumpSummary> Dump(const std::vector<std::string>& databases, const DumpSink& sink) = 0;
  // Feeds a dump to the server's own client; `what` names it in errors.
  [[nodiscard]] virtual Status Load(const DumpSource& source, const std::string& what) = 0;
  [[nodiscard]] virtual Status Drop(const std::vector<std::string>& databases) = 0;
  [[nodiscard]] virtual Result<bool> HoldsRows(const std::vector<std::string>& databases) = 0;
  // The rows each table of `tables` ("database.table", as Dump counted
  // them) holds now; -1 for a table the server lacks.
  [[nodiscard]] virtual Result<std::vector<std::int64_t>> CountRows(const std::vector<std::string>& tables,
                                                                     const std::vector<std::string>& databases) = 0;
  // Makes the roles a dump names that the server lacks, so that its owners
  // and grants load.
  [[nodiscard]] virtual Status EnsureRoles(const std::vector<std::string>& roles) = 0;
  // Whether a name is one of the server's own databases.
  virtual bool SystemDatabase(const std::string& name) const = 0;

 protected:
  DatabaseClient(DatabaseTarget target, utils::ProcessRunner& runner)
      : target_(std::move(target)), runner_(runner) {}

  DatabaseTarget target_;
  utils::ProcessRunner& runner_;
};

// A program's run as one status: the runner's error, or "what: exit status
// N: <first line of what it printed>".
[[nodiscard]] Status RunOutcome(const Result<utils::ProcessResult>& r, const std::string& what);

// `args` run inside the container, the password passed through the docker
// client's environment (`-e MYSQL_PWD`), never on a command line.
utils::Command MySQLExec(const std::string& container, const std::string& password, std::vector<std::string> args);

// The `docker run` arguments (after "run -d --name NAME --network none") of
// a throwaway server of `image` for `engine`, its data in `dataDir`; the
// password travels in `env`.
struct ThrowawayServer {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};
ThrowawayServer ThrowawayServerOf(DatabaseEngine engine, const std::string& image, const std::string& dataDir,
                                  const DatabaseLogin& login);

// Names as text values of SQL, spelled in hexadecimal: no name can change
// the statement it is put in.
std::string HexOf(std::string_view text);
std::string FromHex(std::string_view hex);

}  // namespace kv::core

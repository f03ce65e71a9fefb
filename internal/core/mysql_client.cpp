#include "internal/core/mysql_client.hpp"

#include <set>
#include <sstream>

#include <fmt/core.h>

#include "internal/core/dump_tally.hpp"
#include "internal/pkg/utils/strings.hpp"

namespace kv::core {
namespace {

// Schemas of the server itself: a restore into another server version must
// not overwrite them.
const std::set<std::string> kSystemDatabases = {"information_schema", "performance_schema", "mysql", "sys"};

std::string quoted(const std::string& name) {
  std::string q = "`";
  for (const char c : name) q += c == '`' ? "``" : std::string(1, c);
  return q + "`";
}

// "database.table" as the dump counted it. A database name may hold dots
// itself ("my.db"), so the split is after the longest of the backup's
// databases that the key begins with.
std::string tableRef(const std::string& key, const std::vector<std::string>& databases) {
  std::size_t dot = key.find('.');
  for (const auto& db : databases) {
    if (key.size() > db.size() + 1 && key.starts_with(db) && key[db.size()] == '.' && db.size() > dot) dot = db.size();
  }
  return quoted(key.substr(0, dot)) + "." + quoted(key.substr(dot + 1));
}

// Names as SQL text values: whatever a name holds and whatever the
// server's SQL mode, it cannot change the statement.
std::string inList(const std::vector<std::string>& names) {
  std::string list;
  for (const auto& n : names) list += fmt::format("{}CONVERT(X'{}' USING utf8mb4)", list.empty() ? "" : ",", HexOf(n));
  return list;
}

// docker exec's status when the program is not in the image.
bool programMissing(const utils::ProcessResult& r) {
  return r.termSignal == 0 && (r.exitCode == 126 || r.exitCode == 127);
}

}  // namespace

utils::Command MySQLClient::exec(std::vector<std::string> args, bool input) const {
  // MariaDB's newer images carry only the mariadb client.
  args.insert(args.begin(), {target_.engine == DatabaseEngine::MariaDB ? "mariadb" : "mysql",
                             "-u" + (target_.login.user.empty() ? std::string("root") : target_.login.user)});
  utils::Command cmd = MySQLExec(target_.container, target_.login.password, std::move(args));
  if (input) cmd.args.insert(cmd.args.begin() + 1, "-i");
  return cmd;
}

bool MySQLClient::SystemDatabase(const std::string& name) const { return kSystemDatabases.contains(name); }

Status MySQLClient::Ping() { return RunOutcome(runner_.Run(exec({"-N", "-e", "SELECT 1"})), "ping the server"); }

Result<std::vector<std::string>> MySQLClient::ApplicationDatabases() {
  auto listed = runner_.Run(exec({"-N", "-B", "-e", "SHOW DATABASES"}));
  KV_TRY(RunOutcome(listed, "list the databases"));
  std::vector<std::string> databases;
  std::istringstream lines(listed->out);
  for (std::string name; std::getline(lines, name);) {
    name = utils::TrimSpace(name);
    if (!name.empty() && !SystemDatabase(name)) databases.push_back(name);
  }
  return databases;
}

// The dump program's output is counted and handed on piece by piece as it
// comes; nothing holds more than a piece of it.
Result<DumpSummary> MySQLClient::Dump(const std::vector<std::string>& databases, const DumpSink& sink) {
  // MySQL images carry mysqldump; MariaDB's newer ones only mariadb-dump.
  static const std::vector<const char*> mysql = {"mysqldump", "mariadb-dump"}, mariadb = {"mariadb-dump", "mysqldump"};
  DumpTally tally;
  Result<utils::ProcessResult> dumped = fail("no dump program ran");
  for (const char* program : target_.engine == DatabaseEngine::MariaDB ? mariadb : mysql) {
    std::vector<std::string> args = {program,      "-u" + (target_.login.user.empty() ? "root" : target_.login.user),
                                     "--single-transaction", "--routines", "--triggers", "--events", "--hex-blob",
                                     "--databases"};
    args.insert(args.end(), databases.begin(), databases.end());
    utils::Command cmd = MySQLExec(target_.container, target_.login.password, std::move(args));
    cmd.stdoutMode = utils::Output::Sink;
    // A write that fails (the file system full) ends the dump program and is
    // the error of the run: the cause, not the program's end.
    cmd.stdoutSink = [&](std::string_view piece) -> Status {
      tally.feed(piece);
      return sink(piece);
    };
    dumped = runner_.Run(cmd);
    if (!dumped || !programMissing(*dumped) || tally.bytes() > 0) break;
  }
  KV_TRY(RunOutcome(dumped, "the dump program failed"));
  if (tally.bytes() == 0) return fail("the dump program wrote nothing");
  if (!tally.completed()) return fail("the dump ends before its completion trailer: the dump program was cut short");
  return DumpSummary{.bytes = tally.bytes(),
                     .tables = tally.rows(),
                     .databases = tally.databases(),
                     .serverVersion = tally.serverVersion()};
}

Status MySQLClient::Load(const DumpSource& source, const std::string& what) {
  utils::Command cmd = exec({}, /*input=*/true);
  cmd.stdinMode = utils::Input::Source;
  cmd.stdinSource = source;
  return RunOutcome(runner_.Run(cmd), what);
}

Status MySQLClient::Drop(const std::vector<std::string>& databases) {
  std::string drop;
  for (const auto& db : databases) {
    if (!SystemDatabase(db)) drop += "DROP DATABASE IF EXISTS " + quoted(db) + ";";
  }
  if (drop.empty()) return {};
  return RunOutcome(runner_.Run(exec({"-e", drop})), "drop the databases");
}

// The names come back in hexadecimal, so no name can split a line; the
// query goes on standard input, so no number of tables outgrows an
// argument.
Result<bool> MySQLClient::HoldsRows(const std::vector<std::string>& databases) {
  if (databases.empty()) return false;
  utils::Command tables = exec({"-N", "-B"}, /*input=*/true);
  tables.stdinMode = utils::Input::Text;
  tables.stdinText =
      "SELECT HEX(TABLE_SCHEMA), HEX(TABLE_NAME) FROM information_schema.TABLES "
      "WHERE TABLE_TYPE = 'BASE TABLE' AND TABLE_SCHEMA IN (" +
      inList(databases) + ");";
  auto listed = runner_.Run(tables);
  KV_TRY(RunOutcome(listed, "list the tables the restore replaces"));
  std::string query;
  std::istringstream lines(listed->out);
  for (std::string db, table; lines >> db >> table;) {
    query += fmt::format("{}SELECT 1 FROM (SELECT 1 FROM {}.{} LIMIT 1) t{}", query.empty() ? "" : " UNION ALL ",
                         quoted(FromHex(db)), quoted(FromHex(table)), query.size());
  }
  if (query.empty()) return false;
  utils::Command rows = tables;
  rows.stdinText = "SELECT COUNT(*) FROM (" + query + ") x;";
  auto counted = runner_.Run(rows);
  KV_TRY(RunOutcome(counted, "look for rows in the databases the restore replaces"));
  return utils::TrimSpace(counted->out) != "0";
}

Result<std::vector<std::int64_t>> MySQLClient::CountRows(const std::vector<std::string>& tables,
                                                        const std::vector<std::string>& databases) {
  std::vector<std::int64_t> rows(tables.size(), -1);
  if (tables.empty()) return rows;
  std::string query;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    query += fmt::format("{}SELECT {}, COUNT(*) FROM {}", i ? " UNION ALL " : "", i, tableRef(tables[i], databases));
  }
  auto counted = runner_.Run(exec({"-N", "-B", "-e", query}));
  KV_TRY(RunOutcome(counted, "count the restored rows"));
  std::istringstream lines(counted->out);
  for (std::size_t index = 0; lines >> index;) {
    std::int64_t n = -1;
    lines >> n;
    if (index < rows.size()) rows[index] = n;
  }
  return rows;
}

}  // namespace kv::core

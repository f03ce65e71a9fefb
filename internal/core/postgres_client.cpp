#include "internal/core/postgres_client.hpp"

#include <sstream>

#include <fmt/core.h>

#include "internal/core/pg_dump_tally.hpp"
#include "internal/pkg/utils/strings.hpp"

namespace kv::core {
namespace {

// Where the tool connects when it works on databases rather than in one:
// the one database no backup holds and every server has.
constexpr const char* kMaintenance = "template1";

// A user table: neither the catalogue's nor the information schema's.
constexpr const char* kUserTables = "FROM pg_tables WHERE schemaname NOT IN ('pg_catalog', 'information_schema')";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::string textList(const std::vector<std::string>& names) {
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + PgText(n);
  return list;
}

}  // namespace

std::string PgConnInfo(const std::string& database) {
  std::string s = "dbname='";
  for (const char c : database) {
    if (c == '\'' || c == '\\') s += '\\';
    s += c;
  }
  return s + "'";
}

std::string PgQuoted(const std::string& name) {
  std::string q = "\"";
  for (const char c : name) q += c == '"' ? "\"\"" : std::string(1, c);
  return q + "\"";
}

std::string PgText(const std::string& text) { return "convert_from(decode('" + HexOf(text) + "', 'hex'), 'UTF8')"; }

bool PostgresClient::SystemDatabase(const std::string& name) const { return name == "template0" || name == "template1"; }

utils::Command PostgresClient::program(std::vector<std::string> args) const {
  utils::Command cmd{.program = "docker", .args = {"exec"}};
  if (!target_.login.password.empty()) {
    cmd.args.insert(cmd.args.end(), {"-e", "PGPASSWORD"});
    cmd.extraEnv = {{"PGPASSWORD", target_.login.password}};
  }
  cmd.args.insert(cmd.args.end(), {target_.container, args.front(), "-h", "127.0.0.1", "-U",
                                   target_.login.user.empty() ? "postgres" : target_.login.user});
  cmd.args.insert(cmd.args.end(), args.begin() + 1, args.end());
  cmd.stdoutMode = utils::Output::Capture;
  cmd.stderrMode = utils::Output::Capture;
  return cmd;
}

utils::Command PostgresClient::psql(const std::string& database, const std::string& sql) const {
  utils::Command cmd = program({"psql", "-d", PgConnInfo(database), "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1"});
  cmd.args.insert(cmd.args.begin() + 1, "-i");
  cmd.stdinMode = utils::Input::Text;
  cmd.stdinText = sql;
  return cmd;
}

Result<std::string> PostgresClient::query(const std::string& database, const std::string& sql,
                                          const std::string& what) {
  auto r = runner_.Run(psql(database, sql));
  KV_TRY(RunOutcome(r, what));
  return r->out;
}

Status PostgresClient::Ping() { return RunOutcome(runner_.Run(psql(kMaintenance, "SELECT 1;")), "ping the server"); }

// template0 and template1 are the server's; the postgres database is
// the application's only when it holds tables of its own, as it often does.
Result<std::vector<std::string>> PostgresClient::ApplicationDatabases() {
  KV_ASSIGN_OR_RETURN(const std::string listed,
                      query(kMaintenance,
                            "SELECT encode(convert_to(datname, 'UTF8'), 'hex') FROM pg_database "
                            "WHERE datallowconn AND NOT datistemplate ORDER BY datname;",
                            "list the databases"));
  std::vector<std::string> databases;
  for (const auto& hex : lines(listed)) {
    const std::string name = FromHex(hex);
    if (SystemDatabase(name)) continue;
    if (name == "postgres") {
      KV_ASSIGN_OR_RETURN(const std::string n, query(name, std::string("SELECT count(*) ") + kUserTables + ";",
                                                     "look for tables in the postgres database"));
      if (utils::TrimSpace(n) == "0") continue;
    }
    databases.push_back(name);
  }
  return databases;
}

// pg_dump per database: each in one snapshot of its own, taken without
// stopping the writers. The server's roles are not dumped (as MySQL's
// accounts are not): the roles the dump names are recorded, and made where
// it is loaded.
Result<DumpSummary> PostgresClient::Dump(const std::vector<std::string>& databases, const DumpSink& sink) {
  PgDumpTally tally;
  DumpSummary summary;
  for (const auto& db : databases) {
    tally.begin(db);
    utils::Command cmd = program({"pg_dump", "--create", "-d", PgConnInfo(db)});
    cmd.stdoutMode = utils::Output::Sink;
    cmd.stdoutSink = [&](std::string_view piece) -> Status {
      tally.feed(piece);
      return sink(piece);
    };
    KV_TRY(RunOutcome(runner_.Run(cmd), "the dump program failed on database " + db));
    if (tally.sectionBytes() == 0) return failf("the dump program wrote nothing for database %s", db);
    if (!tally.completed()) {
      return failf("the dump of database %s ends before its completion trailer: the dump program was cut short", db);
    }
    summary.databases.push_back(db);
  }
  summary.bytes = tally.bytes();
  summary.tables = tally.rows();
  summary.serverVersion = tally.serverVersion();
  summary.roles.assign(tally.roles().begin(), tally.roles().end());
  return summary;
}

// The dump makes its databases and connects to each itself.
Status PostgresClient::Load(const DumpSource& source, const std::string& what) {
  utils::Command cmd = psql(kMaintenance, "");
  cmd.stdinMode = utils::Input::Source;
  cmd.stdinSource = source;
  return RunOutcome(runner_.Run(cmd), what);
}

// Sessions still in a database keep it from being dropped; the writers are
// stopped by then, so what is left is no one's work.
Status PostgresClient::Drop(const std::vector<std::string>& databases) {
  std::string sql;
  for (const auto& db : databases) {
    if (SystemDatabase(db)) continue;
    sql += fmt::format(
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = {} AND pid <> pg_backend_pid();\n"
        "DROP DATABASE IF EXISTS {};\n",
        PgText(db), PgQuoted(db));
  }
  if (sql.empty()) return {};
  return RunOutcome(runner_.Run(psql(kMaintenance, sql)), "drop the databases");
}

Result<std::vector<std::string>> PostgresClient::existing(const std::vector<std::string>& databases) {
  KV_ASSIGN_OR_RETURN(const std::string listed,
                      query(kMaintenance,
                            "SELECT encode(convert_to(datname, 'UTF8'), 'hex') FROM pg_database WHERE datname IN (" +
                                textList(databases) + ");",
                            "look for the databases"));
  std::vector<std::string> found;
  for (const auto& hex : lines(listed)) found.push_back(FromHex(hex));
  return found;
}

// The server names and reads the tables itself (psql runs each query the
// first one writes), so no name passes through the tool.
Result<bool> PostgresClient::HoldsRows(const std::vector<std::string>& databases) {
  if (databases.empty()) return false;
  KV_ASSIGN_OR_RETURN(const auto present, existing(databases));
  for (const auto& db : present) {
    KV_ASSIGN_OR_RETURN(const std::string found,
                        query(db,
                              std::string("SELECT format('SELECT 1 FROM %I.%I LIMIT 1', schemaname, tablename) ") +
                                  kUserTables + "\n\\gexec\n",
                              "look for rows in the databases the restore replaces"));
    if (!lines(found).empty()) return true;
  }
  return false;
}

// "database.schema.table": the database is the longest of the backup's
// that the key begins with; the table's name, as pg_dump spelt it, goes to
// the server as a value that it resolves as a name, never as SQL.
Result<std::vector<std::int64_t>> PostgresClient::CountRows(const std::vector<std::string>& tables,
                                                           const std::vector<std::string>& databases) {
  std::vector<std::int64_t> rows(tables.size(), -1);
  std::map<std::string, std::string> values;  // database -> VALUES rows
  for (std::size_t i = 0; i < tables.size(); ++i) {
    std::string db;
    for (const auto& d : databases) {
      if (tables[i].size() > d.size() + 1 && tables[i].starts_with(d) && tables[i][d.size()] == '.' &&
          d.size() >= db.size())
        db = d;
    }
    if (db.empty()) return failf("table %s belongs to none of the backup's databases", tables[i]);
    auto& v = values[db];
    v += fmt::format("{}({}, {})", v.empty() ? "" : ", ", i, PgText(tables[i].substr(db.size() + 1)));
  }
  for (const auto& [db, v] : values) {
    KV_ASSIGN_OR_RETURN(const std::string counted,
                        query(db,
                              "SELECT format('SELECT %s, count(*) FROM %s', i, to_regclass(n)) FROM (VALUES " + v +
                                  ") v(i, n) WHERE to_regclass(n) IS NOT NULL\n\\gexec\n",
                              "count the restored rows"));
    for (const auto& line : lines(counted)) {
      const auto bar = line.find('|');
      if (bar == std::string::npos) continue;
      const std::size_t index = std::stoul(line.substr(0, bar));
      if (index < rows.size()) rows[index] = std::stoll(line.substr(bar + 1));
    }
  }
  return rows;
}

Status PostgresClient::EnsureRoles(const std::vector<std::string>& roles) {
  if (roles.empty()) return {};
  return RunOutcome(runner_.Run(psql(kMaintenance, "SELECT format('CREATE ROLE %I NOLOGIN', r) FROM unnest(ARRAY[" +
                                                       textList(roles) +
                                                       "]) r WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE "
                                                       "rolname = r)\n\\gexec\n")),
                    "make the roles the backup names");
}

}  // namespace kv::core

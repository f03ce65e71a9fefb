/*
 * Runs the scripts of a folder against one database service. ExecuteSQLFiles loads the project,
 * picks the service and its login, lists the files and hands them to the runner for the engine.
 * For MySQL and MariaDB that is a client connection, to the address endpoint works out, over which
 * the statements found by SplitSQLStatements are sent one at a time; for PostgreSQL it is one psql
 * run per file inside the container. Both log a failed script or statement, count it and go on, so
 * the outcome is known only at the end.
 */
#include "internal/core/sql_reload.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <mysql.h>

#include "internal/pkg/utils/files.hpp"
#include "internal/pkg/utils/strings.hpp"

namespace kv::core {
namespace {

// Relative, so the scripts are looked for under the working folder of the process, whatever folder
// the project is in.
constexpr const char* kSQLDir = "app";
// Where the scaffold publishes its MySQL, asked when docker-compose cannot
// tell where the service listens.
constexpr const char* kHost = "127.0.0.1";
constexpr unsigned kPort = 3306;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Index just past the literal or quoted name opened at `open`. A doubled
// quote stays inside; so does a backslash-escaped one, except in `names`.
size_t skipQuoted(std::string_view sql, size_t open) {
  const char quote = sql[open];
  size_t i = open + 1;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\\' && quote != '`') {
      i += 2;
      continue;
    }
    if (c == quote) {
      // In 'it''s' the quote at index 3 is followed by another, so both are passed, and the
      // closing one at 6 gives 7.
      if (i + 1 < sql.size() && sql[i + 1] == quote) {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  return sql.size();
}

size_t skipLineComment(std::string_view sql, size_t at) {
  const size_t nl = sql.find('\n', at);
  return nl == std::string_view::npos ? sql.size() : nl + 1;
}

size_t skipBlockComment(std::string_view sql, size_t at) {
  const size_t end = sql.find("*/", at + 2);
  return end == std::string_view::npos ? sql.size() : end + 2;
}

// "--" opens a comment only when a blank or a control character follows.
bool isDashComment(std::string_view sql, size_t i) {
  if (sql.compare(i, 2, "--") != 0) return false;
  // So "5--3" stays an expression, while "--" at the very end is a comment. The cast keeps bytes
  // of 128 and up from comparing as negative where char is signed.
  return i + 2 == sql.size() || static_cast<unsigned char>(sql[i + 2]) <= ' ';
}

bool isExecutableComment(std::string_view sql, size_t i) {
  return sql.compare(i, 3, "/*!") == 0 || sql.compare(i, 4, "/*M!") == 0;
}

bool containsNoCase(std::string_view text, std::string_view word) {
  return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
           return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
         }) != text.end();
}


// The SQL files directly in app/, in byte order of their names.
Result<std::vector<std::string>> listSQLFiles() {
  std::vector<std::string> paths;
  DIR* dir = ::opendir(kSQLDir);
  if (!dir) {
    // Nothing to run rather than a failure: the folder is simply not there.
    if (errno == ENOENT || errno == ENOTDIR) return paths;
    return std::unexpected(errnoError(fmt::format("open {}", kSQLDir)));
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() < 4 || name.substr(name.size() - 4) != ".sql") continue;
    const std::string path = fmt::format("{}/{}", kSQLDir, name);
    // A folder named like a script holds no statements of its own.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    paths.push_back(path);
  }
  ::closedir(dir);
  // readdir promises no order of its own. Names compare by byte, so 10.sql runs before 2.sql;
  // numbered scripts need leading zeros.
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::string mysqlError(MYSQL* conn) { return fmt::format("{} ({})", mysql_error(conn), mysql_errno(conn)); }

// Owns one client handle for the length of a scope, so every return from runMySQL closes it.
// Copying is ruled out because two owners would close the same handle. The handle is null when
// mysql_init runs out of memory, so get() must be checked before use.
class Connection {
 public:
  Connection() : conn_(mysql_init(nullptr)) {}
  ~Connection() {
    if (conn_) mysql_close(conn_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  MYSQL* get() const { return conn_; }

 private:
  MYSQL* conn_;
};

// Runs one statement on its own and drops whatever rows it returns, so that
// the next statement finds the connection ready.
Status execute(MYSQL* conn, const std::string& statement) {
  if (mysql_real_query(conn, statement.data(), statement.size()) != 0) return fail(mysqlError(conn));
  for (;;) {
    // No rows can mean a statement that returns none or a result that failed to arrive; a nonzero
    // field count tells the second. Results are fetched until mysql_next_result gives -1, as a
    // CALL can send several and one left unread would make the next statement fail.
    if (MYSQL_RES* rows = mysql_store_result(conn))
      mysql_free_result(rows);
    else if (mysql_field_count(conn) != 0)
      return fail(mysqlError(conn));
    const int more = mysql_next_result(conn);
    if (more == -1) return {};
    if (more > 0) return fail(mysqlError(conn));
  }
}

}  // namespace

std::vector<std::string> SplitSQLStatements(std::string_view script) {
  std::vector<std::string> statements;
  size_t start = 0;
  bool hasContent = false;  // anything but comments and blanks since start
  const auto endPiece = [&](size_t end) {
    const std::string_view piece = trim(script.substr(start, end - start));
    if (hasContent && !piece.empty()) statements.emplace_back(piece);
    start = end + 1;
    hasContent = false;
  };

  // Quotes and comments are jumped over whole, so only a bare ";" reaches the branch that ends a
  // piece. In `SELECT ';'; -- x` the literal at 7 is passed to 10, where the piece ends; the
  // comment left over has no content and is dropped.
  size_t i = 0;
  while (i < script.size()) {
    const char c = script[i];
    if (c == '\'' || c == '"' || c == '`') {
      hasContent = true;
      i = skipQuoted(script, i);
    } else if (c == '#' || isDashComment(script, i)) {
      i = skipLineComment(script, i);
    } else if (script.compare(i, 2, "/*") == 0) {
      hasContent = hasContent || isExecutableComment(script, i);
      i = skipBlockComment(script, i);
    } else if (c == ';') {
      endPiece(i);
      ++i;
    } else {
      hasContent = hasContent || !isBlank(c);
      ++i;
    }
  }
  if (start < script.size()) endPiece(script.size());
  return statements;
}

std::string StatementForLog(std::string_view statement) {
  // The words count anywhere and in any case, so a query on a column named password has its
  // literals masked as well.
  if (!containsNoCase(statement, "IDENTIFIED") && !containsNoCase(statement, "PASSWORD")) {
    return std::string(statement);
  }
  std::string out;
  size_t i = 0;
  while (i < statement.size()) {
    const char c = statement[i];
    if (c == '\'' || c == '"') {
      // The mask has a fixed width, so it does not tell the literal's length. skipQuoted is shared
      // with the splitter, so an escaped quote does not end the mask early.
      const size_t end = skipQuoted(statement, i);
      out += c;
      out += "***";
      out += c;
      i = end;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

SQLManager::SQLManager(std::shared_ptr<logger::Logger> logger, ProjectOptions source, utils::ProcessRunner& runner)
    : logger_(std::move(logger)), source_(std::move(source)), runner_(runner) {}

Status SQLManager::ExecuteSQLFiles(const std::string& service) {
  KV_ASSIGN_OR_RETURN(const Project project, Project::Load(source_));
  KV_ASSIGN_OR_RETURN(const DatabaseService db, project.Database(service));
  // Both engine paths read db.login without checking it again and rely on this return.
  if (!db.login) return fail(db.problem);
  auto files = listSQLFiles();
  if (!files) return failf("error listing SQL files: %s", files.error().message());
  if (db.engine == DatabaseEngine::PostgreSQL) return runPostgreSQL(project, db, *files);
  return runMySQL(project, db, *files);
}

std::pair<std::string, unsigned> SQLManager::endpoint(const Project& project, const std::string& service) {
  const auto capture = [&](const std::string& program, std::vector<std::string> args) -> std::string {
    auto r = runner_.Run({.program = program,
                          .args = std::move(args),
                          .stdoutMode = utils::Output::Capture,
                          .stderrMode = utils::Output::Discard});
    return r && r->Ok() ? utils::TrimSpace(r->out) : "";
  };
  std::vector<std::string> args = project.ComposeArgs();
  args.insert(args.end(), {"port", service, "3306"});
  const std::string published = capture("docker-compose", args);
  if (const auto colon = published.rfind(':'); colon != std::string::npos) {
    const unsigned port = static_cast<unsigned>(std::strtoul(published.c_str() + colon + 1, nullptr, 10));
    if (port > 0) return {kHost, port};
  }
  args = project.ComposeArgs();
  args.insert(args.end(), {"ps", "-q", service});
  if (const std::string id = capture("docker-compose", args); !id.empty()) {
    // The template prints an address and a space for each network; the first one is used, with the
    // port inside the container instead of a published one.
    const std::string ip =
        capture("docker", {"inspect", "--format", "{{range .NetworkSettings.Networks}}{{.IPAddress}} {{end}}", id});
    if (const std::string first = ip.substr(0, ip.find(' ')); !first.empty()) return {first, kPort};
  }
  return {kHost, kPort};
}

Status SQLManager::runMySQL(const Project& project, const DatabaseService& db, const std::vector<std::string>& files) {
  const auto [host, port] = endpoint(project, db.service);
  logger_->Info(fmt::format("Connecting to database: {}", db.login->database));
  Connection conn;
  if (!conn.get()) return fail("error opening database connection: out of memory");
  const unsigned int protocol = MYSQL_PROTOCOL_TCP;
  // Options must be set between mysql_init and the connect call. Forcing TCP makes the host and
  // port count, where the library might otherwise choose a local socket.
  mysql_options(conn.get(), MYSQL_OPT_PROTOCOL, &protocol);
  // The server must not be able to ask for files of this host.
  const unsigned int localInfile = 0;
  mysql_options(conn.get(), MYSQL_OPT_LOCAL_INFILE, &localInfile);

  const char* database = db.login->database.empty() ? nullptr : db.login->database.c_str();
  if (!mysql_real_connect(conn.get(), host.c_str(), db.login->user.c_str(), db.login->password.c_str(), database, port,
                          nullptr, 0)) {
    return failf("error connecting to database: %s", mysqlError(conn.get()));
  }
  if (mysql_ping(conn.get()) != 0) return failf("error connecting to database: %s", mysqlError(conn.get()));
  logger_->Info("Successfully connected to database");

  // Checked after connecting, so a wrong login is reported even with no scripts to run.
  if (files.empty()) {
    logger_->Info("No SQL files found in app directory");
    return {};
  }
  const auto* list = &files;
  logger_->Info(fmt::format("Found {} SQL files to execute", list->size()));
  size_t unreadable = 0;
  size_t statements = 0;
  size_t failed = 0;
  // The files share one connection, so a USE or SET in one script still holds in the next.
  for (const auto& path : *list) {
    logger_->Info(fmt::format("Executing SQL file: {}", path));
    auto script = utils::ReadFile(path);
    if (!script) {
      logger_->Error(fmt::format("Error reading SQL file {}: {}", path, script.error().message()));
      ++unreadable;
      continue;
    }
    for (const auto& statement : SplitSQLStatements(*script)) {
      ++statements;
      logger_->Info(fmt::format("Executing SQL statement:\n{}", StatementForLog(statement)));
      if (auto s = execute(conn.get(), statement); !s) {
        logger_->Error(fmt::format("Error executing SQL statement: {}", s.error().message()));
        ++failed;
        continue;
      }
      logger_->Info("Successfully executed SQL statement");
    }
  }

  // Both counts may be reported together, as in "1 of 3 SQL files could not be read, 2 of 40 SQL
  // statements failed"; the 40 covers only the files that were read.
  std::vector<std::string> problems;
  if (unreadable > 0)
    problems.push_back(fmt::format("{} of {} SQL files could not be read", unreadable, list->size()));
  if (failed > 0) problems.push_back(fmt::format("{} of {} SQL statements failed", failed, statements));
  if (!problems.empty()) return fail(fmt::format("{}", fmt::join(problems, ", ")));
  return {};
}

// psql of the service's own image, one run per file with the password in
// its environment; a file stops at its first failed statement, as psql does
// with ON_ERROR_STOP, and the next file still runs.
Status SQLManager::runPostgreSQL(const Project& project, const DatabaseService& db,
                                 const std::vector<std::string>& files) {
  std::vector<std::string> args = project.ComposeArgs();
  args.insert(args.end(), {"ps", "-q", db.service});
  auto ps = runner_.Run({.program = "docker-compose",
                         .args = std::move(args),
                         .stdoutMode = utils::Output::Capture,
                         .stderrMode = utils::Output::Capture});
  const std::string container = ps && ps->Ok() ? utils::TrimSpace(ps->out) : "";
  // More than one id means several containers; none is picked, as docker exec takes a single one.
  if (container.empty() || container.find('\n') != std::string::npos) {
    return failf("the database service %s is not running: start it with `app start %s`", db.service, db.service);
  }
  if (files.empty()) {
    logger_->Info("No SQL files found in app directory");
    return {};
  }
  logger_->Info(fmt::format("Found {} SQL files to execute", files.size()));
  std::size_t failed = 0;
  for (const auto& path : files) {
    logger_->Info(fmt::format("Executing SQL file: {}", path));
    auto script = utils::ReadFile(path);
    // Without ON_ERROR_STOP psql would exit 0 after failed statements in a script read from
    // standard input, and Ok() below would miss them. -i passes that input on to the client. Each
    // run is a session of its own, so a SET does not reach the next file.
    utils::Command cmd{.program = "docker",
                       .args = {"exec", "-i", "-e", "PGPASSWORD", container, "psql", "-X", "-q", "-v", "ON_ERROR_STOP=1",
                                "-U", db.login->user, "-d", db.login->database},
                       .stdinMode = utils::Input::Text,
                       .stdoutMode = utils::Output::Capture,
                       .stderrMode = utils::Output::Capture};
    cmd.extraEnv = {{"PGPASSWORD", db.login->password}};
    if (script) cmd.stdinText = *script;
    auto ran = script ? runner_.Run(cmd) : Result<utils::ProcessResult>(std::unexpected(script.error()));
    if (!ran || !ran->Ok()) {
      const std::string why = !ran ? ran.error().message() : utils::TrimSpace(ran->err);
      logger_->Error(fmt::format("Error executing SQL file {}: {}", path, why));
      ++failed;
      continue;
    }
    logger_->Info("Successfully executed SQL file");
  }
  if (failed > 0) return failf("%d of %d SQL files failed", failed, files.size());
  return {};
}

}  // namespace kv::core

// The pure parts of the SQL reload: statement splitting, reading the
// credentials from docker-compose.yml, and masking credentials in log lines.
// The reload against a real server is in sql_reload_sandbox_test.cpp.
#include "internal/core/sql_reload.hpp"

#include <gtest/gtest.h>
#include <mysql.h>

namespace kv::core {
namespace {

using Statements = std::vector<std::string>;

TEST(SplitSQLStatementsTest, EndsStatementsOnlyAtSemicolonsOutsideQuotesAndComments) {
  struct Case {
    std::string name;
    std::string script;
    Statements want;
  };
  const std::vector<Case> cases = {
      {"two statements and a final newline",
       "CREATE TABLE t (id INT);\nINSERT INTO t VALUES (1);\n",
       {"CREATE TABLE t (id INT)", "INSERT INTO t VALUES (1)"}},
      {"no semicolon at all", "  SELECT 1\n", {"SELECT 1"}},
      {"blank pieces", " ;;\n\t;\n", {}},
      {"empty script", "", {}},
      {"single-quoted", "INSERT INTO t VALUES ('a;b');SELECT 2", {"INSERT INTO t VALUES ('a;b')", "SELECT 2"}},
      {"double-quoted", "INSERT INTO t VALUES (\"x;y\");", {"INSERT INTO t VALUES (\"x;y\")"}},
      {"backquoted name", "CREATE TABLE `a;b` (id INT);", {"CREATE TABLE `a;b` (id INT)"}},
      {"backslash-escaped quote",
       R"(INSERT INTO t VALUES ('it\'s; fine');)",
       {R"(INSERT INTO t VALUES ('it\'s; fine'))"}},
      {"doubled quote", "INSERT INTO t VALUES ('it''s; fine');", {"INSERT INTO t VALUES ('it''s; fine')"}},
      {"backslash is plain in a name", "SELECT `a\\`;SELECT 2;", {"SELECT `a\\`", "SELECT 2"}},
      {"dash comment", "-- note; more\nSELECT 1;", {"-- note; more\nSELECT 1"}},
      {"hash comment", "# a;b\nSELECT 1;", {"# a;b\nSELECT 1"}},
      {"block comment", "/* a;\n b */ SELECT 1;", {"/* a;\n b */ SELECT 1"}},
      {"quote inside a comment", "-- don't\nSELECT 1;SELECT 2;", {"-- don't\nSELECT 1", "SELECT 2"}},
      {"comments after the last statement", "SELECT 1;\n-- end; really\n/* bye; */\n", {"SELECT 1"}},
      {"double dash without blank is arithmetic", "SELECT 1--1;", {"SELECT 1--1"}},
      {"dash comment at the very end", "SELECT 1;--", {"SELECT 1"}},
      {"executable comment is a statement",
       "/*!40101 SET NAMES utf8mb4 */;\n/*M!100616 SET NOTE_VERBOSITY=0 */;",
       {"/*!40101 SET NAMES utf8mb4 */", "/*M!100616 SET NOTE_VERBOSITY=0 */"}},
      {"unterminated literal runs to the end", "SELECT 'abc;\nSELECT 2;", {"SELECT 'abc;\nSELECT 2;"}},
      {"unterminated comment runs to the end", "SELECT 1; /* open; ", {"SELECT 1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitSQLStatements(c.script), c.want) << c.name;
  }
}

TEST(StatementForLogTest, MasksLiteralsOfCredentialStatementsOnly) {
  struct Case {
    std::string statement, logged;
  };
  const std::vector<Case> cases = {
      {"CREATE USER 'app'@'%' IDENTIFIED BY 's3cret;x'", "CREATE USER '***'@'***' IDENTIFIED BY '***'"},
      {"SET PASSWORD FOR 'app'@'%' = PASSWORD(\"p'w\")", "SET PASSWORD FOR '***'@'***' = PASSWORD(\"***\")"},
      {"alter user root identified by 'x'", "alter user root identified by '***'"},
      {"INSERT INTO t VALUES ('visible')", "INSERT INTO t VALUES ('visible')"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatementForLog(c.statement), c.logged);
}

}  // namespace
}  // namespace kv::core

// mysql/client_plugin.h includes a header the connector does not install;
// these are its declarations of the one call and constant used here.
struct st_mysql_client_plugin;
extern "C" st_mysql_client_plugin* mysql_client_find_plugin(MYSQL* mysql, const char* name, int type);
constexpr int kAuthenticationPluginType = 2;  // MYSQL_CLIENT_AUTHENTICATION_PLUGIN

namespace kv::core {
namespace {

// MySQL 8 accounts authenticate with caching_sha2_password by default, and a
// static executable cannot load a plugin from a shared object: the client
// must carry it (and the other authentication plugins) built in.
TEST(MySQLClientTest, AuthenticationPluginsAreBuiltIn) {
  MYSQL* conn = mysql_init(nullptr);
  ASSERT_NE(conn, nullptr);
  for (const char* plugin : {"mysql_native_password", "caching_sha2_password", "sha256_password"}) {
    EXPECT_NE(mysql_client_find_plugin(conn, plugin, kAuthenticationPluginType), nullptr) << plugin;
  }
  mysql_close(conn);
}

}  // namespace
}  // namespace kv::core

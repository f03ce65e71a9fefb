// The SQL reload against a real MariaDB listening on 127.0.0.1:3306, the
// address the reload always uses; the sandbox gives the test that port.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/app_templates.hpp"
#include "internal/core/sql_reload.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/files.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kRootPassword = "kv-Reload-7x";

std::string composeWith(const std::string& password, const std::string& database) {
  return "services:\n  mysql:\n    image: mysql:8.0\n    environment:\n      MYSQL_ROOT_PASSWORD: \"" + password +
         "\"\n      MYSQL_DATABASE: " + database + "\n";
}

// Every test works in a folder of its own, as the tool works in its home.
class WorkDir {
 public:
  WorkDir() : dir_(*testsupport::TempDir::Create("kv-reload")), old_(fs::current_path()) {
    fs::current_path(dir_.path());
  }
  ~WorkDir() { fs::current_path(old_); }

 private:
  testsupport::TempDir dir_;
  fs::path old_;
};

// Runs before the server exists: nothing answers on 3306.
TEST(SQLReloadWithoutServerTest, FailsBeforeRunningAnything) {
  ASSERT_TRUE(testsupport::InSandbox()) << "needs the port 3306 of a private network namespace";
  WorkDir work;
  auto logger = std::make_shared<testing::RecordingLogger>();
  SQLManager sql(logger);

  auto missing = sql.ExecuteSQLFiles();
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("no compose file in"));

  kv::testsupport::WriteAll("docker-compose.yml", "services: [mysql\n");
  auto broken = sql.ExecuteSQLFiles();
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), StartsWith("docker-compose.yml: "));

  kv::testsupport::WriteAll("docker-compose.yml", "services:\n  web:\n    image: nginx\n");
  auto none = sql.ExecuteSQLFiles();
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(), HasSubstr("has no database service"));

  // With no SQL file at all the server is still asked first.
  kv::testsupport::WriteAll("docker-compose.yml", composeWith(kRootPassword, "qorin_account"));
  auto unreachable = sql.ExecuteSQLFiles();
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable.error().message(), StartsWith("error connecting to database: "));
  EXPECT_THAT(unreachable.error().message(), HasSubstr("127.0.0.1"));
  EXPECT_THAT(logger->messages(), Contains("Connecting to database: qorin_account"));
  EXPECT_THAT(logger->messages(), Not(Contains("Successfully connected to database")));
}

class SQLReloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testsupport::InSandbox()) << "binds the fixed port 3306";
    auto server = testsupport::MariaDB::Start({.port = 3306, .rootPassword = kRootPassword});
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server).release();
  }

  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->Query("DROP DATABASE IF EXISTS qorin_account; CREATE DATABASE qorin_account;"));
    kv::testsupport::WriteAll("docker-compose.yml", composeWith(kRootPassword, "qorin_account"));
  }

  Status reload() { return SQLManager(logger_).ExecuteSQLFiles(); }

  std::string query(const std::string& sql) {
    auto rows = server_->Query(sql);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows.value_or("");
  }

  std::vector<std::string> messages() const { return logger_->messages(); }

  static testsupport::MariaDB* server_;
  WorkDir work_;
  std::shared_ptr<testing::RecordingLogger> logger_ = std::make_shared<testing::RecordingLogger>();
};

testsupport::MariaDB* SQLReloadTest::server_ = nullptr;

TEST_F(SQLReloadTest, RunsFilesInByteOrderAndNothingBelowApp) {
  kv::testsupport::WriteAll("app/01_schema.sql",
                            "CREATE TABLE runs (id INT AUTO_INCREMENT PRIMARY KEY, file VARCHAR(64));\n"
                            "INSERT INTO runs (file) VALUES ('01_schema');\n");
  for (const std::string name : {"10_more", "2_data", "Z_upper", "a_lower"}) {
    kv::testsupport::WriteAll("app/" + name + ".sql", "INSERT INTO runs (file) VALUES ('" + name + "');");
  }
  // Neither of these may run: either would empty the table.
  kv::testsupport::WriteAll("app/sub/00_first.sql", "DROP TABLE runs;");
  kv::testsupport::WriteAll("app/notes.txt", "DROP TABLE runs;");

  ASSERT_TRUE(reload());
  EXPECT_EQ(query("SELECT file FROM qorin_account.runs ORDER BY id"), "01_schema\n10_more\n2_data\nZ_upper\na_lower\n");

  const auto logged = messages();
  EXPECT_THAT(logged, Contains("Successfully connected to database"));
  EXPECT_THAT(logged, Contains("Found 5 SQL files to execute"));
  EXPECT_THAT(logged, Contains("Executing SQL file: app/Z_upper.sql"));
  EXPECT_THAT(logged, Contains("Executing SQL statement:\nINSERT INTO runs (file) VALUES ('01_schema')"));
  for (const auto& line : logged) EXPECT_THAT(line, Not(HasSubstr(kRootPassword)));
}

TEST_F(SQLReloadTest, SemicolonsInLiteralsAndCommentsStayInTheirStatement) {
  kv::testsupport::WriteAll("app/01_odd.sql", R"sql(-- schema; with a semicolon in a comment
CREATE TABLE `odd;name` (id INT PRIMARY KEY, note VARCHAR(64)); # trailing; comment
/* block; comment */
INSERT INTO `odd;name` VALUES (1, 'a;b'), (2, "c;d"), (3, 'it''s; fine'), (4, 'back\'slash;');
/*!40101 SET @kv_seen = 1 */;
-- closing comment;
)sql");
  ASSERT_TRUE(reload());
  EXPECT_EQ(query("SELECT id, note FROM qorin_account.`odd;name` ORDER BY id"),
            "1\ta;b\n2\tc;d\n3\tit's; fine\n4\tback'slash;\n");
  const auto logged = messages();
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "Successfully executed SQL statement"), 3);
}

TEST_F(SQLReloadTest, GoesOnPastFailuresAndThenCountsThem) {
  kv::testsupport::WriteAll("app/01_values.sql",
                            "CREATE TABLE kept (v INT);\n"
                            "INSERT INTO kept VALUES (1);\n"
                            "INSERT INTO no_such_table VALUES (1);\n"
                            "INSERT INTO kept VALUES (2);\n");
  fs::create_symlink("/nonexistent/02.sql", "app/02_gone.sql");
  kv::testsupport::WriteAll("app/03_more.sql", "INSERT INTO kept VALUES (3);");

  auto s = reload();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "1 of 3 SQL files could not be read, 1 of 5 SQL statements failed");
  EXPECT_EQ(query("SELECT v FROM qorin_account.kept ORDER BY v"), "1\n2\n3\n");

  const auto lines = logger_->lines();
  const auto errorLine = [&](const std::string& start) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const auto& l) { return l.level == logger::Level::Error && l.msg.starts_with(start); });
  };
  EXPECT_TRUE(errorLine("Error executing SQL statement: Table 'qorin_account.no_such_table' doesn't exist"));
  EXPECT_TRUE(errorLine("Error reading SQL file app/02_gone.sql: "));
}

TEST_F(SQLReloadTest, WithoutSQLFilesTheConnectionIsStillChecked) {
  ASSERT_TRUE(reload());
  const auto logged = messages();
  ASSERT_GE(logged.size(), 3u);
  EXPECT_EQ(logged[logged.size() - 2], "Successfully connected to database");
  EXPECT_EQ(logged.back(), "No SQL files found in app directory");
}

TEST_F(SQLReloadTest, CredentialsComeFromTheComposeFile) {
  struct Case {
    std::string name;
    std::string compose;
    std::vector<std::string> error;  // empty for success; else the parts of the message
  };
  const auto laidOut = [](const std::string& password) {
    const auto files = AppTextFiles("amd64", password, "127.0.0.1:5000");
    for (const auto& file : files.value()) {
      if (file.path == "docker-compose.yml") return file.text;
    }
    return std::string();
  };
  const std::vector<Case> cases = {
      {"file laid out by app create", laidOut(kRootPassword), {}},
      {"no database service", "services:\n  web:\n    image: busybox\n", {"the project in ", "has no database service"}},
      {"stale password",
       composeWith("not-the-password", "qorin_account"),
       {"error connecting to database: Access denied for user 'root'@", "(using password: YES)"}},
      {"unknown database",
       composeWith(kRootPassword, "no_such_db"),
       {"error connecting to database: Unknown database 'no_such_db'"}},
  };
  // The scaffold's application reads it, and so does docker-compose.
  kv::testsupport::WriteAll("app/.env", "NODE_ENV=production\n");
  for (const auto& c : cases) {
    kv::testsupport::WriteAll("docker-compose.yml", c.compose);
    auto s = reload();
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().message();
      continue;
    }
    ASSERT_FALSE(s) << c.name;
    EXPECT_THAT(s.error().message(), StartsWith(c.error.front())) << c.name;
    for (const auto& part : c.error) EXPECT_THAT(s.error().message(), HasSubstr(part)) << c.name;
    EXPECT_THAT(s.error().message(), Not(HasSubstr("not-the-password"))) << c.name;
  }
}

}  // namespace
}  // namespace kv::core

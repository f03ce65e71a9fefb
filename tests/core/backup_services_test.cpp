// Backups of a project with several database services, under the names and
// files the project gives: a MariaDB service `db` and a PostgreSQL service
// `pg`, the project's file passed to every docker-compose call. The runner
// plays both containers; what is checked is which service each command
// reaches, what it carries, and what the metadata says of it.
#include "internal/core/backup.hpp"

#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/files.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/scripted_runner.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

constexpr const char* kDbPassword = "db 'pw' $HOME";
constexpr const char* kPgPassword = "pg \"pw\" `x`";
constexpr const char* kFile = "/srv/app/compose.yaml";

constexpr const char* kMariaDump =
    "-- MariaDB dump 10.19\n-- Server version\t10.11.14-MariaDB\n"
    "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `shop`;\nUSE `shop`;\n"
    "CREATE TABLE `orders` (\n  `id` int\n);\nINSERT INTO `orders` VALUES (1),(2);\n"
    "-- Dump completed on 2026-12-16 15:10:00\n";
constexpr const char* kPgDump =
    "--\n-- PostgreSQL database dump\n--\n\n-- Dumped from database version 15.18\n\n"
    "CREATE DATABASE app WITH TEMPLATE = template0;\nALTER DATABASE app OWNER TO app;\n"
    "CREATE TABLE public.t (v text);\nCOPY public.t (v) FROM stdin;\nx\ny\n\\.\n\n"
    "--\n-- PostgreSQL database dump complete\n--\n\n";

std::vector<std::string> pgExec(const std::string& program, std::vector<std::string> rest = {}) {
  std::vector<std::string> words = {"docker", "exec"};
  if (program == "psql") words.push_back("-i");
  words.insert(words.end(), {"-e", "PGPASSWORD", "pgc", program, "-h", "127.0.0.1", "-U", "app"});
  words.insert(words.end(), rest.begin(), rest.end());
  return words;
}

class BackupServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kv-backup-services-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    old_ = fs::current_path();
    fs::current_path(root_);
    runner_.on({"docker-compose", "-f", kFile, "ps", "-q", "db"}, {.output = "dbc\n"});
    runner_.on({"docker-compose", "-f", kFile, "ps", "-q", "pg"}, {.output = "pgc\n"});
    runner_.on({"docker", "inspect", "--format", "{{.State.Running}} {{.Config.Image}}", "dbc"},
               {.output = "true mariadb:10.11\n"});
    runner_.on({"docker", "inspect", "--format", "{{.State.Running}} {{.Config.Image}}", "pgc"},
               {.output = "true postgres:15\n"});
    runner_.on({"docker", "exec", "-e", "MYSQL_PWD", "dbc", "mariadb"}, {.output = "mysql\nshop\nsys\n"});
    runner_.on({"docker", "exec", "-e", "MYSQL_PWD", "dbc", "mariadb-dump"}, {.output = kMariaDump});
    // The databases in hexadecimal: app and postgres; postgres holds no
    // table of its own.
    runner_.on(pgExec("psql", {"-d", "dbname='template1'"}), {.output = "617070\n706f737467726573\n"});
    runner_.on(pgExec("psql", {"-d", "dbname='postgres'"}), {.output = "0\n"});
    runner_.on(pgExec("pg_dump"), {.output = kPgDump});
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(root_);
  }

  BackupManager manager(const std::string& service = "", const char* now = "2026-12-16T15:10:00Z") {
    return BackupManager({.folder = "backups",
                          .retentionDays = 7,
                          .keepMin = 1,
                          .projectDir = "/srv/app",
                          .composeFiles = {"-f", kFile},
                          .databases = databases_,
                          .service = service},
                         logger_, runner_, [now] { return *utils::ParseUTC(now); });
  }

  fs::path root_, old_;
  std::vector<DatabaseService> databases_ = {
      {.service = "db",
       .engine = DatabaseEngine::MariaDB,
       .image = "mariadb:10.11",
       .login = DatabaseLogin{.user = "root", .password = kDbPassword}},
      {.service = "pg",
       .engine = DatabaseEngine::PostgreSQL,
       .image = "postgres:15",
       .login = DatabaseLogin{.user = "app", .password = kPgPassword, .database = "app"}},
  };
  testing::ScriptedRunner runner_;
  std::shared_ptr<testing::RecordingLogger> logger_ = std::make_shared<testing::RecordingLogger>();
};

TEST_F(BackupServicesTest, EachDatabaseServiceGetsABackupOfItsOwn) {
  auto made = manager().CreateEach("manual");
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_EQ(made->size(), 2u);
  const BackupMeta& db = (*made)[0];
  const BackupMeta& pg = (*made)[1];
  EXPECT_EQ(db.service, "db");
  EXPECT_EQ(db.engine, "mariadb");
  EXPECT_EQ(db.mysqlImage, "mariadb:10.11");
  EXPECT_THAT(db.tables, ElementsAre(Pair("shop.orders", 2)));
  EXPECT_EQ(pg.service, "pg");
  EXPECT_EQ(pg.engine, "postgresql");
  EXPECT_EQ(pg.mysqlImage, "postgres:15");
  EXPECT_THAT(pg.databases, ElementsAre("app")) << "postgres holds no table of its own";
  EXPECT_THAT(pg.tables, ElementsAre(Pair("app.public.t", 2)));
  EXPECT_THAT(pg.roles, ElementsAre("app"));
  EXPECT_EQ(pg.serverVersion, "15.18");
  EXPECT_NE(db.id, pg.id);

  // What was written reads back as written.
  auto listed = manager().List();
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->newestFirst.size(), 2u);
  EXPECT_EQ(listed->newestFirst[0].service, "pg");
  EXPECT_EQ(listed->newestFirst[0].engine, "postgresql");
  EXPECT_EQ(listed->newestFirst[1].service, "db");

  // Every docker-compose call names the project's file and runs in its folder.
  for (const auto& cmd : runner_.calls()) {
    if (cmd.program != "docker-compose") continue;
    ASSERT_GE(cmd.args.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(cmd.args.begin(), cmd.args.begin() + 2), (std::vector<std::string>{"-f", kFile}));
    EXPECT_EQ(cmd.workDir, "/srv/app");
  }
  EXPECT_THAT(runner_.commandLines(),
              ::testing::Contains("docker exec -e PGPASSWORD pgc pg_dump -h 127.0.0.1 -U app --create -d dbname='app'"));
}

// Each password reaches its own container through the environment, never
// an argument or a log line.
TEST_F(BackupServicesTest, PasswordsTravelInTheEnvironmentOnly) {
  ASSERT_TRUE(manager().CreateEach("manual"));
  int pg = 0, db = 0;
  for (const auto& cmd : runner_.calls()) {
    const std::string words = testing::ScriptedRunner::wordsOf(cmd, " ");
    EXPECT_THAT(words, Not(HasSubstr("pw"))) << words;
    if (cmd.program != "docker" || cmd.args.front() != "exec") continue;
    if (words.find(" pgc ") != std::string::npos) {
      ++pg;
      EXPECT_THAT(cmd.extraEnv, ElementsAre(Pair("PGPASSWORD", kPgPassword))) << words;
    } else {
      ++db;
      EXPECT_THAT(cmd.extraEnv, ElementsAre(Pair("MYSQL_PWD", kDbPassword))) << words;
    }
  }
  EXPECT_GE(pg, 3);
  EXPECT_GE(db, 2);
  for (const auto& line : logger_->lines()) EXPECT_THAT(line.msg, Not(HasSubstr("pw")));
}

TEST_F(BackupServicesTest, ABrokenPostgresDumpLeavesNothing) {
  const std::string dump = kPgDump;
  const struct {
    const char* label;
    testing::ScriptedRunner::Reply reply;
    const char* error;
  } cases[] = {
      {"no completion trailer", {.output = dump.substr(0, dump.find("--\n-- PostgreSQL database dump complete"))},
       "the dump of database app ends before its completion trailer"},
      {"cut inside a COPY block", {.output = dump.substr(0, dump.find("y\n"))}, "completion trailer"},
      {"pg_dump fails", {.exitCode = 1, .output = "pg_dump: error: connection failed"}, "exit status 1"},
      {"nothing written", {}, "wrote nothing for database app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    runner_.on(pgExec("pg_dump"), c.reply);
    auto made = manager("pg").CreateEach("manual");
    ASSERT_FALSE(made);
    EXPECT_THAT(made.error().message(), HasSubstr(c.error));
    EXPECT_TRUE(!fs::exists("backups") || fs::is_empty("backups"));
  }
}

// --service takes one service; latest is per service when one is named,
// else the newest of any; retention counts each service's backups apart.
TEST_F(BackupServicesTest, ServiceSelectionLatestAndRetentionArePerService) {
  auto old = manager("db", "2026-12-01T00:00:00Z").CreateEach("manual");
  ASSERT_TRUE(old) << old.error().message();
  auto onlyPg = manager("pg", "2026-12-16T15:00:00Z").CreateEach("manual");
  ASSERT_TRUE(onlyPg) << onlyPg.error().message();
  ASSERT_EQ(onlyPg->size(), 1u);
  EXPECT_EQ(onlyPg->front().service, "pg");

  auto catalogue = manager().List();
  ASSERT_TRUE(catalogue);
  // Retention (keep_min 1, seven days) left db's only backup though it is
  // old: it is the newest of its service.
  ASSERT_EQ(catalogue->newestFirst.size(), 2u);
  EXPECT_EQ(FindBackup(*catalogue, "latest")->service, "pg");
  EXPECT_EQ(FindBackup(*catalogue, "latest", "db")->id, old->front().id);
  EXPECT_EQ(FindBackup(*catalogue, "latest", "pg")->id, onlyPg->front().id);
  auto other = FindBackup(*catalogue, onlyPg->front().id, "db");
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().message(), HasSubstr("of service db"));

  auto unknown = manager("cache").CreateEach("manual");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), HasSubstr("no database service cache: its database services are db, pg"));
}

// A service whose login the project does not give stops the command before
// any backup is taken, naming what was looked for.
TEST_F(BackupServicesTest, AServiceWithoutALoginFailsTheWholeCreate) {
  databases_[1].login.reset();
  databases_[1].problem =
      "service pg gives the postgresql password in none of POSTGRES_PASSWORD, POSTGRES_PASSWORD_FILE";
  auto made = manager().CreateEach("manual");
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().message(), HasSubstr("service pg gives the postgresql password in none of "
                                                "POSTGRES_PASSWORD, POSTGRES_PASSWORD_FILE"));
  EXPECT_TRUE(runner_.calls().empty()) << "nothing ran, db was not backed up either";
  EXPECT_TRUE(manager("db").CreateEach("manual")) << "the other service alone still works";

  BackupSettings unread{.folder = "backups"};
  UseProject(unread, fail("compose.yaml: services.web.image: variable TAG has no value"));
  auto refused = BackupManager(unread, logger_, runner_).CreateEach("manual");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("variable TAG has no value"));
}

// A restore of the pg backup: the writers (not the other database) stop,
// the roles it names are made, its databases dropped by quoted name and
// loaded into the maintenance database, the counts come back as data.
TEST_F(BackupServicesTest, APostgresRestoreDropsAndLoadsOnlyItsOwnService) {
  auto made = manager("pg").CreateEach("manual");
  ASSERT_TRUE(made) << made.error().message();
  runner_.on({"docker-compose", "-f", kFile, "ps", "--services"}, {.output = "db\npg\nweb\n"});
  // No table holds a row (psql ran no query that printed one): the
  // database was lost, so no safety backup.
  runner_.on(pgExec("psql", {"-d", "dbname='app'"}), {.output = ""});
  runner_.on(pgExec("psql", {"-d", "dbname='postgres'"}), {.output = ""});
  const auto from = runner_.calls().size();
  auto restored = manager().Restore("latest", [] { return Status{}; });
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->safety, "");
  std::vector<std::string> stopped, sql;
  const auto calls = runner_.calls();
  for (auto i = from; i < calls.size(); ++i) {
    const std::string words = testing::ScriptedRunner::wordsOf(calls[i], " ");
    if (words.find(" stop ") != std::string::npos) stopped.push_back(words);
    if (calls[i].stdinMode == utils::Input::Text) sql.push_back(calls[i].stdinText);
    EXPECT_THAT(words, Not(HasSubstr("dbc"))) << "the db service is left alone";
  }
  EXPECT_THAT(stopped, ElementsAre("docker-compose -f /srv/app/compose.yaml stop web"));
  EXPECT_THAT(sql, ::testing::Contains(HasSubstr("DROP DATABASE IF EXISTS \"app\";")));
  EXPECT_THAT(sql, ::testing::Contains(HasSubstr("CREATE ROLE %I NOLOGIN")));
  EXPECT_EQ(runner_.fed(), kPgDump);
}

// The proof of a pg backup: a server of the backup's own image, without
// network, its password only in the environment; the roles the backup
// names made, its databases dropped and loaded, and every table's rows
// compared with what the dump counted.
TEST_F(BackupServicesTest, APostgresBackupIsProvedInAThrowawayServerOfItsImage) {
  auto made = manager("pg").CreateEach("manual");
  ASSERT_TRUE(made) << made.error().message();
  const std::string id = made->front().id;
  for (const auto& [counted, ok] : {std::pair{"0|2\n", true}, std::pair{"0|1\n", false}}) {
    SCOPED_TRACE(counted);
    // The throwaway server's psql: the only one now.
    runner_.on({"docker", "exec", "-i", "-e", "PGPASSWORD"}, {.output = counted});
    const auto from = runner_.calls().size();
    auto verified = manager().Verify(id);
    ASSERT_EQ(static_cast<bool>(verified), ok);
    if (!ok) {
      EXPECT_THAT(verified.error().message(), HasSubstr("table app.public.t holds 1 rows after the load"));
    }
    const auto calls = runner_.calls();
    std::vector<std::string> sql;
    const utils::Command* started = nullptr;
    for (auto i = from; i < calls.size(); ++i) {
      if (calls[i].program == "docker" && calls[i].args.front() == "run") started = &calls[i];
      if (calls[i].stdinMode == utils::Input::Text) sql.push_back(calls[i].stdinText);
    }
    ASSERT_NE(started, nullptr);
    const std::string words = testing::ScriptedRunner::wordsOf(*started, " ");
    EXPECT_THAT(words, HasSubstr("--network none -e POSTGRES_PASSWORD -e POSTGRES_USER -v "));
    EXPECT_THAT(words, HasSubstr(":/var/lib/postgresql/data postgres:15"));
    ASSERT_EQ(started->extraEnv.size(), 2u);
    EXPECT_EQ(started->extraEnv[0].first, "POSTGRES_PASSWORD");
    EXPECT_THAT(words, Not(HasSubstr(started->extraEnv[0].second)));
    EXPECT_THAT(sql, ::testing::Contains(HasSubstr("CREATE ROLE %I NOLOGIN")));
    EXPECT_THAT(sql, ::testing::Contains(HasSubstr("DROP DATABASE IF EXISTS \"app\";")));
    EXPECT_THAT(sql, ::testing::Contains(HasSubstr("to_regclass(n)")));
    auto stored = FindBackup(*manager().List(), id);
    ASSERT_TRUE(stored && stored->verified);
    EXPECT_EQ(stored->verified->ok, ok);
  }
}

}  // namespace
}  // namespace kv::core

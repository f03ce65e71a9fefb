// The report's view of a compose project over scripted docker and
// docker-compose: each database service asked inside its container with its
// own client, the reasons one is not reachable, the checks the project fails
// and the named volumes with their sizes.
#include "internal/core/report_project.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/scripted_runner.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedRunner;

// A project as an operator writes it: MariaDB under `db`, PostgreSQL under
// `pg`, a MySQL service whose password is nowhere, one that is stopped, and
// a named volume for each server's data.
constexpr const char* kCompose = R"(name: shop
services:
  web:
    image: nginx:1.26-alpine
  db:
    image: mariadb:10.11
    environment:
      MARIADB_ROOT_PASSWORD: "Db-S3cret"
      MARIADB_DATABASE: shop
    volumes:
      - dbdata:/var/lib/mysql
  pg:
    image: postgres:15
    environment:
      - POSTGRES_USER=shop
      - POSTGRES_PASSWORD=Pg-S3cret
      - POSTGRES_DB=orders
    volumes:
      - pgdata:/var/lib/postgresql/data
  legacy:
    image: mysql:8.0
  stats:
    image: registry.local:5000/library/mariadb:11
    environment:
      MARIADB_ROOT_PASSWORD: "St-S3cret"
volumes:
  dbdata:
  pgdata:
    name: shop_pg_kept
)";

// Fixture giving a test its own project folder and a runner that answers from a script, so nothing
// here needs Docker. Replies have to be scripted before the code under test runs.
class ReportProjectTest : public ::testing::Test {
 protected:
  // The process id and the test's name both go into the folder name, so two tests, or two runs at
  // the same time, do not see each other's compose files.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kv-report-project-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // the next line reads it. Writing the same name again replaces the old content, which the tests
  // that change compose.yaml midway rely on.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }

  // The environment lookup answers nothing for any name, which keeps variables of the machine
  // running the tests, such as a compose project name, from changing the result. The map names
  // databases the way app.databases would.
  ProjectOptions options(std::map<std::string, std::string> databases = {}) {
    return {.dir = dir_.string(),
            .databases = std::move(databases),
            .environ = [](const std::string&) -> std::optional<std::string> { return std::nullopt; }};
  }

  // "docker-compose -p shop --project-directory DIR -f DIR/compose.yaml <words...>"
  std::vector<std::string> compose(std::vector<std::string> words) const {
    // The project name is fixed to the one kCompose declares, so these words match only a project
    // called shop whose file is compose.yaml.
    std::vector<std::string> args = {"docker-compose", "-p", "shop", "--project-directory", dir_.string(),
                                     "-f", (dir_ / "compose.yaml").string()};
    args.insert(args.end(), words.begin(), words.end());
    return args;
  }

  // Scripts the two questions that decide whether a service runs: its container id, then that
  // container's state. Both replies end in a newline, as the real programs print them, so the code
  // has to trim the id before using it.
  void running(const std::string& service, const std::string& id) {
    runner_.on(compose({"ps", "-q", service}), {0, id + "\n"});
    runner_.on({"docker", "inspect", "-f", "{{.State.Status}}", id}, {0, "running\n"});
  }

  // Finds the first docker exec into the given container, or gives nullptr when there was none.
  // The pointer leads into calls_, which the next call of this method overwrites, so finish with
  // one result before asking for another.
  const utils::Command* exec(const std::string& container) const {
    calls_ = runner_.calls();
    // The container's position depends on the options before it: c-db follows one -e pair, c-pg
    // follows two. So the name is looked for among all arguments instead of at a fixed index.
    auto it = std::find_if(calls_.begin(), calls_.end(), [&](const utils::Command& c) {
      return c.program == "docker" && !c.args.empty() && c.args[0] == "exec" &&
             std::find(c.args.begin(), c.args.end(), container) != c.args.end();
    });
    return it == calls_.end() ? nullptr : &*it;
  }

  fs::path dir_;
  ScriptedRunner runner_;
  mutable std::vector<utils::Command> calls_;
};

// The result points into the status passed in and is good only as long as that status lives. A
// service that is not listed gives nullptr, which callers assert against before reading fields.
const DatabaseStatus* find(const ProjectStatus& s, const std::string& service) {
  for (const auto& d : s.databases)
    if (d.service == service) return &d;
  return nullptr;
}

TEST_F(ReportProjectTest, EveryDatabaseServiceIsAskedWithItsOwnClient) {
  write("compose.yaml", kCompose);
  running("db", "c-db");
  running("pg", "c-pg");
  running("legacy", "c-legacy");
  // This service has a container id but its state is exited, so having a container is not enough
  // to count as running.
  runner_.on(compose({"ps", "-q", "stats"}), {0, "c-stats\n"});
  runner_.on({"docker", "inspect", "-f", "{{.State.Status}}", "c-stats"}, {0, "exited\n"});
  // Only the leading words are scripted; the client and its arguments follow them in the real call
  // and are checked in full further down.
  runner_.on({"docker", "exec", "-e", "MYSQL_PWD", "c-db"}, {0, "10.11.6-MariaDB-0+deb12u1\n"});
  runner_.on({"docker", "exec", "-e", "PGPASSWORD"}, {0, "15.10 (Debian 15.10-0+deb12u1)\n"});

  const ProjectStatus s = ReadProjectStatus(runner_, options());
  ASSERT_TRUE(s.found);
  ASSERT_EQ(s.problem, "");
  EXPECT_EQ(s.name, "shop");
  // Five services are declared and four are databases: web is left out by its image. The stats
  // image counts although its name carries a registry host, a port and a path before mariadb.
  ASSERT_EQ(s.databases.size(), 4u);

  struct Case {
    std::string service;
    DatabaseEngine engine;
    bool reachable;
    std::string version, problemHas;
  };
  const Case cases[] = {
      {"db", DatabaseEngine::MariaDB, true, "10.11.6-MariaDB-0+deb12u1", ""},
      {"pg", DatabaseEngine::PostgreSQL, true, "15.10 (Debian 15.10-0+deb12u1)", ""},
      {"legacy", DatabaseEngine::MySQL, false, "", "MYSQL_ROOT_PASSWORD"},  // names what it looked for
      {"stats", DatabaseEngine::MariaDB, false, "", "not running (exited)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    const DatabaseStatus* d = find(s, c.service);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->engine, c.engine);
    EXPECT_EQ(d->reachable, c.reachable);
    EXPECT_EQ(d->version, c.version);
    // An empty expectation needs its own branch, because searching for an empty string succeeds in
    // any text and would let an unexpected problem through.
    if (c.problemHas.empty()) EXPECT_EQ(d->problem, "");
    else EXPECT_NE(d->problem.find(c.problemHas), std::string::npos) << d->problem;
  }

  // Each client as its image has it, the password in its environment only.
  const utils::Command* db = exec("c-db");
  ASSERT_NE(db, nullptr);
  // Docker's -e with a name and no value passes on the variable from docker's own environment, so
  // the command line shows only the name. The -N and -B options drop the column heading and the
  // table frame, leaving the bare version to read.
  EXPECT_EQ(ScriptedRunner::wordsOf(*db, " "),
            "docker exec -e MYSQL_PWD c-db mariadb -uroot --connect-timeout=5 -N -B -e SELECT VERSION()");
  EXPECT_NE(std::find(db->extraEnv.begin(), db->extraEnv.end(), std::make_pair(std::string("MYSQL_PWD"),
                                                                                std::string("Db-S3cret"))),
            db->extraEnv.end());
  const utils::Command* pg = exec("c-pg");
  ASSERT_NE(pg, nullptr);
  // User and database come from POSTGRES_USER and POSTGRES_DB, written here in the list form of
  // environment. With -w psql fails instead of prompting for a password, and -X keeps a psqlrc
  // file from adding output.
  EXPECT_EQ(ScriptedRunner::wordsOf(*pg, " "),
            "docker exec -e PGPASSWORD -e PGCONNECT_TIMEOUT c-pg psql -X -w -U shop -d orders -tAc SHOW server_version");
  EXPECT_NE(std::find(pg->extraEnv.begin(), pg->extraEnv.end(), std::make_pair(std::string("PGPASSWORD"),
                                                                                std::string("Pg-S3cret"))),
            pg->extraEnv.end());
  // Neither a stopped server nor one without credentials is asked.
  EXPECT_EQ(exec("c-stats"), nullptr);
  // The legacy container is running, so it is the missing password alone that stops the probe
  // before docker exec.
  EXPECT_EQ(exec("c-legacy"), nullptr);
  // Searches all recorded commands, not just the exec calls, and includes the password of the
  // stopped service, which is known from the file even though it is not used.
  for (const auto& line : runner_.commandLines()) {
    for (const char* secret : {"Db-S3cret", "Pg-S3cret", "St-S3cret"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  // Two of the four databases are unreachable here and the project still fails nothing:
  // reachability is reported on the service, not counted as a failed check.
  EXPECT_TRUE(s.Failures().empty());
}

TEST_F(ReportProjectTest, AServerThatRefusesIsNotReachableWithItsOwnErrorLine) {
  write("compose.yaml", kCompose);
  struct Case {
    const char* name;
    ScriptedRunner::Reply reply;
    std::string problem;
  };
  // The last two rows are the subtle ones. A blank line with exit status 0 is still no answer, so
  // success of the command alone does not make a server reachable; and a docker that cannot start
  // has no output to quote, so the start error is told.
  const Case cases[] = {
      {"access denied", {1, "ERROR 1045 (28000): Access denied for user 'root'@'localhost' (using password: YES)\n"},
       "ERROR 1045 (28000): Access denied for user 'root'@'localhost' (using password: YES)"},
      {"no client in the image",
       {126, "OCI runtime exec failed: exec failed: unable to start container process: exec: \"mariadb\": "
             "executable file not found in $PATH: unknown\n"},
       "OCI runtime exec failed: exec failed: unable to start container process: exec: \"mariadb\": executable "
       "file not found in $PATH: unknown"},
      {"an answer of nothing", {0, "\n"}, "exit status 0"},
      {"docker itself fails to start", {.cannotStart = true}, "executable file not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh runner per case keeps the exec reply of one row from answering in the next. The
    // container is reported as running each time, so the probe gets as far as docker exec.
    ScriptedRunner runner;
    runner.on(compose({"ps", "-q", "db"}), {0, "c-db\n"});
    runner.on({"docker", "inspect", "-f", "{{.State.Status}}", "c-db"}, {0, "running\n"});
    runner.on({"docker", "exec"}, c.reply);
    auto project = Project::Load(options());
    ASSERT_TRUE(project) << project.error().message();
    // Probes one service directly instead of reading the whole project. The lookup is dereferenced
    // without a check, which holds because kCompose declares db.
    const DatabaseStatus d = ProbeDatabase(runner, *project, *project->Database("db"));
    EXPECT_FALSE(d.reachable);
    EXPECT_NE(d.problem.find(c.problem), std::string::npos) << d.problem;
  }
}

TEST_F(ReportProjectTest, WhatTheProjectFailsAndWhatNoProjectFails) {
  // No compose file: no project, nothing failed, the names looked for told.
  ProjectStatus none = ReadProjectStatus(runner_, options());
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.problem, "no compose project in " + dir_.string() +
                              ": looked for compose.yaml, compose.yml, docker-compose.yaml, docker-compose.yml");
  EXPECT_TRUE(none.Failures().empty());
  // With no project there is nothing to ask about, so not even docker is started.
  EXPECT_TRUE(runner_.calls().empty());

  // A project without a database service fails nothing; one that names a
  // service it lacks in app.databases does.
  write("compose.yaml", "services:\n  web:\n    image: nginx:1.26-alpine\n");
  ProjectStatus plain = ReadProjectStatus(runner_, options());
  EXPECT_TRUE(plain.found);
  EXPECT_TRUE(plain.databases.empty());
  EXPECT_TRUE(plain.Failures().empty());
  // The same file read again, now with a configured database that is not among its services.
  ProjectStatus named = ReadProjectStatus(runner_, options({{"orders", "postgresql"}}));
  ASSERT_EQ(named.absent, std::vector<std::string>{"orders"});
  EXPECT_EQ(named.Failures(),
            std::vector<std::string>{"app.databases names orders, which the project does not have"});

  // A file that cannot be read is a failure naming it.
  write("compose.yaml", "services: [\n");
  // The list opened in this file is not closed, so it does not parse. The project still counts as
  // found, since the file is there; that separates a broken project from a folder without one.
  ProjectStatus broken = ReadProjectStatus(runner_, options());
  EXPECT_TRUE(broken.found);
  ASSERT_EQ(broken.Failures().size(), 1u);
  EXPECT_NE(broken.Failures()[0].find("compose.yaml"), std::string::npos) << broken.Failures()[0];
}

TEST_F(ReportProjectTest, NamedVolumesWithTheirSizesAndThoseNotMadeYet) {
  write("compose.yaml", kCompose);
  // The mount point lies in the test's folder, so sizes are measured on real files without
  // Docker's own data directory. The nested folder makes the walk go below the top level.
  fs::create_directories(dir_ / "mnt/dbdata/_data/sub");
  std::ofstream(dir_ / "mnt/dbdata/_data/ibdata1") << std::string(3000, 'x');
  std::ofstream(dir_ / "mnt/dbdata/_data/sub/t.frm") << std::string(96, 'y');
  // What docker volume inspect prints when one of the names is not a volume:
  // the ones it has, on standard output, and a failure.
  const std::string inspected = R"([
    {
        "CreatedAt": "2026-12-18T09:12:44Z",
        "Driver": "local",
        "Labels": {"com.docker.compose.project": "shop", "com.docker.compose.volume": "dbdata"},
        "Mountpoint": ")" + (dir_ / "mnt/dbdata/_data").string() + R"(",
        "Name": "shop_dbdata",
        "Options": null,
        "Scope": "local"
    }
]
)";
  // The exit status is 1 although one volume is described, so the output has to be read in spite
  // of the failure. Dropping it would show shop_dbdata as absent too.
  runner_.on({"docker", "volume", "inspect"}, {1, inspected});
  const ProjectStatus s = ReadProjectStatus(runner_, options());
  // The order follows the compose file. The first name is built from project and key, shop plus
  // dbdata; the second is taken as the file's own name entry gives it, without a prefix.
  ASSERT_EQ(s.volumes.size(), 2u);
  EXPECT_EQ(s.volumes[0].name, "shop_dbdata");
  EXPECT_TRUE(s.volumes[0].present);
  // 3000 bytes in ibdata1 and 96 in sub/t.frm make 3096, so file lengths are summed, not disk
  // blocks or folder entries.
  EXPECT_EQ(s.volumes[0].bytes, 3096u);
  EXPECT_EQ(s.volumes[1].name, "shop_pg_kept");
  EXPECT_FALSE(s.volumes[1].present);
  // One call for all the volumes.
  const auto lines = runner_.commandLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "docker volume inspect shop_dbdata shop_pg_kept"), 1);
}

}  // namespace
}  // namespace kv::core

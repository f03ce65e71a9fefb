// Backups of a project as users bring it: compose.yaml, a MariaDB service
// `db` whose root password is a compose secret, a PostgreSQL service `pg`
// with its variables as a list, and a web service that writes. The bundle's
// mariadb and postgres images (made from Debian's packages, started as the
// official ones are) run in the sandbox's engine; korvanta runs as an
// operator runs it.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/pkg/utils/process.hpp"
#include "internal/pkg/utils/strings.hpp"
#include "tests/support/sandbox_guard.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/session.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;
namespace ts = kv::testsupport;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kWork = "/tmp/kv-backup-engines";
// Quotes, spaces, a dollar and a backslash: what a shell, SQL or a
// connection string would take for syntax. The secret file ends in a line
// feed, as an editor leaves it; the image drops it.
constexpr const char* kDbPassword = "db 'root' \"pw\" $HOME \\ end";
constexpr const char* kPgPassword = "pg 'app' \"pw\" $x \\ end";

struct Ran {
  int status = -1;
  std::string out;
};

Ran run(const std::string& program, std::vector<std::string> args,
        std::vector<std::pair<std::string, std::string>> env = {}) {
  auto r = utils::DefaultRunner().Run({.program = program,
                                       .args = std::move(args),
                                       .stdoutMode = utils::Output::Capture,
                                       .stderrMode = utils::Output::Merge,
                                       .workDir = kWork,
                                       .extraEnv = std::move(env)});
  if (!r) return {-1, r.error().message()};
  return {r->termSignal ? 128 + r->termSignal : r->exitCode, r->out};
}

std::string container(const std::string& service) {
  return utils::TrimSpace(run("docker-compose", {"ps", "-q", service}).out);
}

Ran mariadb(const std::string& statement) {
  return run("docker", {"exec", "-e", "MYSQL_PWD", container("db"), "mariadb", "-uroot", "-N", "-e", statement},
             {{"MYSQL_PWD", kDbPassword}});
}

Ran psql(const std::string& database, const std::string& statement) {
  return run("docker",
             {"exec", "-e", "PGPASSWORD", container("pg"), "psql", "-h", "127.0.0.1", "-U", "app", "-d", database,
              "-X", "-tA", "-v", "ON_ERROR_STOP=1", "-c", statement},
             {{"PGPASSWORD", kPgPassword}});
}

std::string out(const Ran& r) { return utils::TrimSpace(r.out); }

// Every command line on the host, read while `stop` is false.
std::vector<std::string> sampleCommandLines(const std::atomic<bool>& stop) {
  std::vector<std::string> seen;
  while (!stop) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char buf[8192];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      ::close(fd);
      if (n > 0) seen.emplace_back(buf, static_cast<std::size_t>(n));
    }
  }
  return seen;
}

// Runs korvanta with `args` while watching every command line for either
// password.
Ran korvanta(std::vector<std::string> args) {
  std::atomic<bool> stop = false;
  std::vector<std::string> lines;
  std::thread sampler([&] { lines = sampleCommandLines(stop); });
  Ran r = run("./korvanta", std::move(args));
  stop = true;
  sampler.join();
  // Any part of either password is enough to give it away.
  for (const auto& line : lines) EXPECT_THAT(line, Not(HasSubstr("\"pw\""))) << "a password on a command line";
  return r;
}

nlohmann::json backups() {
  const Ran listed = run("./korvanta", {"backup", "list", "--json"});
  EXPECT_EQ(listed.status, 0) << listed.out;
  return nlohmann::json::parse(listed.out.substr(listed.out.find('{')))["backups"];
}

class BackupEnginesSandboxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(ts::InSandbox()) << "starts dockerd on /run/docker.sock and writes under /tmp";
    auto engine = ts::Dockerd::Start();
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = engine->release();
    std::map<std::string, std::string> images;
    for (const char* archive : {"mariadb#10.11", "postgres#15"}) {
      auto loaded = ts::LoadImageArchive(ts::BundleImage(archive));
      ASSERT_TRUE(loaded) << loaded.error().message();
      images[archive] = utils::TrimSpace(loaded->substr(loaded->rfind(": ") + 2));
    }
    ASSERT_TRUE(ts::LoadBundleImages({"node-amd64#20-alpine"}));

    fs::remove_all(kWork);
    fs::create_directories(kWork);
    fs::copy_file(fs::path(ts::BuildDir()) / "korvanta", fs::path(kWork) / "korvanta");
    std::ofstream(fs::path(kWork) / "db_root.txt") << kDbPassword << "\n";
    // YAML single quotes keep everything but a doubled quote; compose
    // reads $$ as a dollar.
    std::string pgPassword = kPgPassword;
    pgPassword = std::string(pgPassword).replace(pgPassword.find('$'), 1, "$$");
    for (std::size_t at = 0; (at = pgPassword.find('\'', at)) != std::string::npos; at += 2) pgPassword.insert(at, "'");
    std::ofstream(fs::path(kWork) / "compose.yaml")
        << "services:\n"
        << "  db:\n    image: " << images["mariadb#10.11"] << "\n"
        << "    environment:\n      MARIADB_ROOT_PASSWORD_FILE: /run/secrets/db_root\n      MARIADB_DATABASE: shop\n"
        << "    secrets: [db_root]\n"
        << "  pg:\n    image: " << images["postgres#15"] << "\n"
        << "    environment:\n      - POSTGRES_USER=app\n      - 'POSTGRES_PASSWORD=" << pgPassword << "'\n"
        << "  web:\n    image: node-amd64:20-alpine\n"
        << "    command: [\"sh\", \"-c\", \"trap 'exit 0' TERM; while :; do sleep 1 & wait $$!; done\"]\n"
        << "secrets:\n  db_root:\n    file: ./db_root.txt\n";
    const Ran up = run("docker-compose", {"up", "-d"});
    ASSERT_EQ(up.status, 0) << up.out;
    bool ready = false;
    for (int i = 0; i < 240 && !ready; ++i) {
      ready = mariadb("SELECT 1").status == 0 && psql("app", "SELECT 1").status == 0;
      if (!ready) std::this_thread::sleep_for(500ms);
    }
    ASSERT_TRUE(ready) << mariadb("SELECT 1").out << psql("app", "SELECT 1").out;

    Ran seeded = mariadb(
        "CREATE TABLE shop.orders (id INT PRIMARY KEY, note VARCHAR(40));"
        "INSERT INTO shop.orders VALUES (1, 'it''s'), (2, 'b'), (3, 'c');");
    ASSERT_EQ(seeded.status, 0) << seeded.out;
    // Names a careless tool would break: a quote and a dot in a table, a
    // quote in a database's name, a schema of capitals; and a role of the
    // application's that owns a table.
    seeded = psql("app",
                  "CREATE ROLE reporter NOLOGIN; CREATE SCHEMA \"Sales\";"
                  "CREATE TABLE \"Sales\".\"odd \"\"q\"\".name\" (v text);"
                  "INSERT INTO \"Sales\".\"odd \"\"q\"\".name\" SELECT 'row ' || g FROM generate_series(1, 250) g;"
                  "ALTER TABLE \"Sales\".\"odd \"\"q\"\".name\" OWNER TO reporter;"
                  "CREATE TABLE public.empty (id int);");
    ASSERT_EQ(seeded.status, 0) << seeded.out;
    ASSERT_EQ(psql("app", "CREATE DATABASE \"it's\"").status, 0);
    seeded = psql("it's", "CREATE TABLE t (v int); INSERT INTO t VALUES (1), (2);");
    ASSERT_EQ(seeded.status, 0) << seeded.out;
  }

  static void TearDownTestSuite() {
    run("docker-compose", {"down", "-v"});
    delete engine_;
    engine_ = nullptr;
  }

  void SetUp() override {
    KV_REQUIRE_SANDBOX();
    ASSERT_NE(engine_, nullptr);
  }
  void TearDown() override { KV_REQUIRE_SANDBOX(); }

  static inline ts::Dockerd* engine_ = nullptr;
};

TEST_F(BackupEnginesSandboxTest, EachServiceIsBackedUpVerifiedAndRestoredOverLaterChanges) {
  const Ran created = korvanta({"backup", "create", "--json"});
  ASSERT_EQ(created.status, 0) << created.out;
  const auto made = nlohmann::json::parse(created.out.substr(created.out.find('{')))["backups"];
  ASSERT_EQ(made.size(), 2u) << made.dump(2);
  nlohmann::json db, pg;
  for (const auto& m : made) (m["service"] == "db" ? db : pg) = m;
  EXPECT_EQ(db["engine"], "mariadb");
  EXPECT_EQ(db["tables"]["shop.orders"], 3);
  EXPECT_EQ(pg["service"], "pg");
  EXPECT_EQ(pg["engine"], "postgresql");
  EXPECT_EQ(pg["databases"], nlohmann::json({"app", "it's"})) << "postgres holds no table of its own";
  EXPECT_EQ(pg["tables"]["app.\"Sales\".\"odd \"\"q\"\".name\""], 250) << pg.dump(2);
  EXPECT_EQ(pg["tables"]["app.public.empty"], 0);
  EXPECT_EQ(pg["tables"]["it's.public.t"], 2);
  const Ran tail = run("sh", {"-c", "gzip -dc backups/" + pg["file"].get<std::string>() +
                                        " | grep -c 'PostgreSQL database dump complete'"});
  EXPECT_EQ(out(tail), "2") << "one whole pg_dump per database";
  const Ran logs = run("sh", {"-c", "cat logs/* /var/log/korvanta/audit.jsonl 2>/dev/null"});
  EXPECT_THAT(logs.out, Not(HasSubstr("\"pw\"")));

  // Each proved in a throwaway server of its own image, gone afterwards.
  for (const auto* m : {&db, &pg}) {
    const Ran verified = korvanta({"backup", "verify", (*m)["id"].get<std::string>()});
    EXPECT_EQ(verified.status, 0) << verified.out;
    EXPECT_THAT(verified.out, HasSubstr("restores"));
  }
  EXPECT_EQ(out(run("docker", {"ps", "-aq", "--filter", "name=korvanta-verify"})), "");

  // Changes after the backup, in both; each restore puts back its own.
  ASSERT_EQ(mariadb("DELETE FROM shop.orders WHERE id > 1; CREATE TABLE shop.later (id INT);").status, 0);
  ASSERT_EQ(psql("app", "DELETE FROM \"Sales\".\"odd \"\"q\"\".name\" WHERE v <> 'row 1'; CREATE TABLE later (id int);")
                .status,
            0);
  ASSERT_EQ(psql("it's", "DROP TABLE t").status, 0);

  const Ran pgRestored = korvanta({"backup", "restore", pg["id"].get<std::string>(), "--yes"});
  ASSERT_EQ(pgRestored.status, 0) << pgRestored.out;
  EXPECT_THAT(pgRestored.out, HasSubstr("safety backup"));
  EXPECT_EQ(out(psql("app", "SELECT count(*) FROM \"Sales\".\"odd \"\"q\"\".name\"")), "250");
  EXPECT_EQ(out(psql("app", "SELECT count(*) FROM pg_tables WHERE tablename = 'later'")), "0");
  EXPECT_EQ(out(psql("app", "SELECT tableowner FROM pg_tables WHERE schemaname = 'Sales'")), "reporter");
  EXPECT_EQ(out(psql("it's", "SELECT count(*) FROM t")), "2");
  EXPECT_EQ(out(mariadb("SELECT COUNT(*) FROM shop.orders")), "1") << "the db service was not touched";

  const Ran dbRestored = korvanta({"backup", "restore", db["id"].get<std::string>(), "--yes"});
  ASSERT_EQ(dbRestored.status, 0) << dbRestored.out;
  EXPECT_EQ(out(mariadb("SELECT COUNT(*) FROM shop.orders")), "3");
  EXPECT_EQ(out(mariadb("SELECT COUNT(*) FROM information_schema.tables WHERE table_name = 'later'")), "0");

  // The safety backups hold what each restore replaced, one per service.
  std::map<std::string, nlohmann::json> safety;
  for (const auto& m : backups()) {
    if (m["trigger"] == "before-restore") safety[m["service"]] = m;
  }
  ASSERT_EQ(safety.size(), 2u);
  EXPECT_EQ(safety["pg"]["tables"]["app.\"Sales\".\"odd \"\"q\"\".name\""], 1);
  EXPECT_EQ(safety["db"]["tables"]["shop.orders"], 1);
  const std::string web = container("web");
  EXPECT_EQ(out(run("docker", {"inspect", "--format", "{{.State.Running}}", web})), "true");
}

// Databases lost entirely come back, with nothing to keep in a safety
// backup.
TEST_F(BackupEnginesSandboxTest, LostPostgresDatabasesAreRestoredWithoutASafetyBackup) {
  const Ran created = korvanta({"backup", "create", "--json"});
  ASSERT_EQ(created.status, 0) << created.out;
  std::string id;
  const auto doc = nlohmann::json::parse(created.out.substr(created.out.find('{')));
  for (const auto& m : doc["backups"]) {
    if (m["service"] == "pg") id = m["id"].get<std::string>();
  }
  ASSERT_FALSE(id.empty()) << created.out;
  ASSERT_EQ(psql("postgres", "DROP DATABASE app").status, 0);
  ASSERT_EQ(psql("postgres", "DROP DATABASE \"it's\"").status, 0);
  const auto before = backups().size();
  const Ran restored = korvanta({"backup", "restore", id, "--yes"});
  ASSERT_EQ(restored.status, 0) << restored.out;
  EXPECT_THAT(restored.out, HasSubstr("no safety backup"));
  EXPECT_EQ(backups().size(), before);
  EXPECT_EQ(out(psql("it's", "SELECT count(*) FROM t")), "2");
  EXPECT_EQ(out(psql("app", "SELECT count(*) FROM \"Sales\".\"odd \"\"q\"\".name\"")), "250");
}

}  // namespace
}  // namespace kv::core

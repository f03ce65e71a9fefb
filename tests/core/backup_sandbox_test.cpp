// `backup create` and `backup list` as an operator runs them, against a real
// mysql service: the bundle's MariaDB-based image started by the bundle's
// engine and docker-compose inside the sandbox, half a million rows in it.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/pkg/utils/digest.hpp"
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
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Drives the built `korvanta` binary as a child process and judges it by its exit status, its
// printed output, the files under `backups` and what the database then holds. The suite's setup
// starts one engine, writes a two-service compose project into the work folder and seeds the
// database, and the tests share all of it. Rows and backups left by one test are therefore the
// start of the next, so a test that stops a service or damages a backup must repair that before it
// ends. `run` is the path to each program and `sql` goes through it into the mysql container. The
// listing's entry 0 is read as the newest backup throughout.
constexpr const char* kPassword = "Backup-Root-7q";
constexpr const char* kWork = "/tmp/kv-backup-work";
// Must agree with the seeding join: six digits make the id and the top one is below 5, so ids run
// from 0 to 499999, which is 5 * 10^5 rows.
constexpr int kRows = 500000;

struct Ran {
  // -1 stays when the runner itself reports an error, so it cannot be mistaken for an exit code of
  // the program.
  int status = -1;
  std::string out;
};

// The work folder is what lets `./korvanta` and docker-compose.yml be found by relative name.
// Stderr is merged into `out`, so tests can match error messages there, but JSON output may have
// other text before it.
Ran run(const std::string& program, std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
  auto r = utils::DefaultRunner().Run({.program = program,
                                       .args = std::move(args),
                                       .stdoutMode = utils::Output::Capture,
                                       .stderrMode = utils::Output::Merge,
                                       .workDir = kWork,
                                       .extraEnv = std::move(env)});
  if (!r) return {-1, r.error().message()};
  // Follows the shell's convention for a program ended by a signal: SIGKILL, number 9, gives 137.
  return {r->termSignal ? 128 + r->termSignal : r->exitCode, r->out};
}

// Looks the container up on each call instead of caching its id. `-e MYSQL_PWD` without a value
// makes docker copy it from its own environment, which keeps the password out of the command lines
// the sampler reads. `-N` drops the column header, so a one-value query prints just that value.
Ran sql(const std::string& statement) {
  const Ran id = run("docker-compose", {"ps", "-q", "mysql"});
  return run("docker", {"exec", "-e", "MYSQL_PWD", utils::TrimSpace(id.out), "mariadb", "-uroot", "-N", "-e", statement},
             {{"MYSQL_PWD", kPassword}});
}

std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  // With an error code a missing folder gives an empty list instead of an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting lets two listings be compared with ==.
  std::sort(names.begin(), names.end());
  return names;
}

// Every command line on the host, read while `stop` is false.
std::vector<std::string> sampleCommandLines(const std::atomic<bool>& stop) {
  // Kept local and handed over on return, so the caller's vector is written once, at the thread's
  // end, and needs no lock if it is read after the join. Repeats from successive sweeps are kept.
  std::vector<std::string> seen;
  while (!stop) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      // A process may end between the listing and the read.
      const int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
      // Also skips the entries of /proc that are not processes and have no cmdline file.
      if (fd < 0) continue;
      char buf[8192];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      ::close(fd);
      // The arguments are separated by NUL bytes, so the length is passed explicitly; building
      // from a plain C string would keep just the program name. Kernel threads give zero bytes and
      // are dropped.
      if (n > 0) seen.emplace_back(buf, static_cast<std::size_t>(n));
    }
  }
  return seen;
}

class BackupSandboxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(ts::InSandbox()) << "starts dockerd on /run/docker.sock and writes under /tmp and /var/log";
    auto engine = ts::Dockerd::Start();
    ASSERT_TRUE(engine) << engine.error().message();
    // The suite owns the engine through this raw static pointer until TearDownTestSuite deletes
    // it, so its end is placed after the compose project has been taken down.
    engine_ = engine->release();
    auto loaded = ts::LoadImageArchive(ts::BundleImage("mysql#8.0.37"));
    ASSERT_TRUE(loaded) << loaded.error().message();
    // Takes the image name after the last ": " of the load output: "Loaded image: a:1" gives
    // "a:1". The colon before the tag has no space after it, so it does not match.
    const std::string image = utils::TrimSpace(loaded->substr(loaded->rfind(": ") + 2));

    // Backups left by an earlier run would otherwise appear in the listings and upset the counts.
    fs::remove_all(kWork);
    fs::create_directories(kWork);
    fs::copy_file(fs::path(ts::BuildDir()) / "korvanta", fs::path(kWork) / "korvanta");
    // Beside the database, a service with a health check that a restore
    // stops and starts again.
    ASSERT_TRUE(ts::LoadBundleImages({"node-amd64#20-alpine"}));
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // `up` reads it. Compose turns `$$!` into `$!`, and waiting on a background sleep lets the
    // shell run its TERM trap at once, so web stops promptly. The one-second health check makes it
    // healthy again soon after a start.
    std::ofstream(fs::path(kWork) / "docker-compose.yml")
        << "services:\n  mysql:\n    image: " << image << "\n    environment:\n      MYSQL_ROOT_PASSWORD: \""
        << kPassword << "\"\n      MYSQL_DATABASE: shop\n"
        << "  web:\n    image: node-amd64:20-alpine\n"
        << "    command: [\"sh\", \"-c\", \"trap 'exit 0' TERM; while :; do sleep 1 & wait $$!; done\"]\n"
        << "    healthcheck: {test: [\"CMD\", \"true\"], interval: 1s}\n";
    const Ran up = run("docker-compose", {"up", "-d"});
    ASSERT_EQ(up.status, 0) << up.out;
    // `up -d` returns once the containers are started, which can be before the server accepts a
    // query.
    ASSERT_TRUE(waitForDatabase());
    // Rows enough for the dump to take a moment: an interrupt and a kill
    // find it running.
    Ran seeded = sql(
        "CREATE TABLE shop.digits (d INT); INSERT INTO shop.digits VALUES (0),(1),(2),(3),(4),(5),(6),(7),(8),(9);"
        "CREATE TABLE shop.orders (id INT PRIMARY KEY, note VARCHAR(80));"
        "INSERT INTO shop.orders SELECT a.d+b.d*10+c.d*100+d.d*1000+e.d*10000+f.d*100000, "
        "CONCAT('order (', a.d, ') it''s \\\\ ', REPEAT('x', 40)) FROM shop.digits a, shop.digits b, shop.digits c, "
        "shop.digits d, shop.digits e, shop.digits f WHERE f.d < 5;"
        "CREATE DATABASE logs; CREATE TABLE logs.empty (id INT);");
    ASSERT_EQ(seeded.status, 0) << seeded.out;
  }

  static bool waitForDatabase() {
    // 120 tries with half a second between them allow about a minute, plus the time the queries
    // take.
    for (int i = 0; i < 120; ++i) {
      if (sql("SELECT 1").status == 0) return true;
      std::this_thread::sleep_for(500ms);
    }
    return false;
  }

  static void TearDownTestSuite() {
    // Needs the engine still running, so it comes before the delete. `-v` removes the volumes as
    // well.
    run("docker-compose", {"down", "-v"});
    delete engine_;
    engine_ = nullptr;
  }

  void SetUp() override {
    KV_REQUIRE_SANDBOX();
    // Null when the suite's setup failed before the engine was up.
    ASSERT_NE(engine_, nullptr);
  }
  void TearDown() override { KV_REQUIRE_SANDBOX(); }

  static inline ts::Dockerd* engine_ = nullptr;
};

TEST_F(BackupSandboxTest, ABackupHoldsEveryRowAndThePasswordIsNeverOnACommandLine) {
  std::atomic<bool> stop = false;
  std::vector<std::string> commandLines;
  std::thread sampler([&] { commandLines = sampleCommandLines(stop); });
  const Ran created = run("./korvanta", {"backup", "create", "--json"});
  // Must come before the join, since the sampler loops until it sees this.
  stop = true;
  sampler.join();
  // Checked after the join because a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the whole program.
  ASSERT_EQ(created.status, 0) << created.out;

  // Skips any text printed ahead of the JSON object, as stderr shares this output.
  const auto meta = nlohmann::json::parse(created.out.substr(created.out.find('{')));
  EXPECT_EQ(meta["tables"]["shop.orders"], kRows);
  EXPECT_EQ(meta["tables"]["shop.digits"], 10);
  EXPECT_EQ(meta["tables"]["logs.empty"], 0);
  EXPECT_EQ(meta["trigger"], "manual");
  const fs::path file = fs::path(kWork) / "backups" / meta["file"].get<std::string>();
  EXPECT_EQ(*utils::Sha256File(file.string()), meta["sha256"]);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The whole dump, as the dump program ended it; read back by gzip itself.
  const Ran tail = run("sh", {"-c", "gzip -dc '" + file.string() + "' | tail -n 1"});
  EXPECT_THAT(tail.out, ::testing::StartsWith("-- Dump completed"));

  // Without this floor, a sampler that read nothing would let the loop below pass without checking
  // anything.
  EXPECT_GT(commandLines.size(), 100u) << "the sampler saw the dump run";
  for (const auto& line : commandLines) ASSERT_THAT(line, ::testing::Not(HasSubstr(kPassword)));
  const Ran logs = run("sh", {"-c", "cat logs/* /var/log/korvanta/audit.jsonl"});
  EXPECT_THAT(logs.out, ::testing::Not(HasSubstr(kPassword)));

  const Ran listed = run("./korvanta", {"backup", "list", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.out;
  const auto all = nlohmann::json::parse(listed.out.substr(listed.out.find('{')));
  ASSERT_FALSE(all["backups"].empty());
  EXPECT_EQ(all["backups"][0]["id"], meta["id"]);
}

// A create cut short leaves no file and keeps what was there.
TEST_F(BackupSandboxTest, ACreateThatFailsOrIsInterruptedLeavesNothing) {
  // Puts a finished backup in the folder first, so that `before` also shows whether a failed
  // create removes older files.
  ASSERT_EQ(run("./korvanta", {"backup", "create"}).status, 0);
  const fs::path folder = fs::path(kWork) / "backups";
  const auto before = filesIn(folder);

  // Uses Start instead of Run to get a handle back while the command is still working; the test
  // can then signal it and collect its output with Wait.
  auto startCreate = [] {
    return utils::DefaultRunner().Start({.program = "./korvanta",
                                         .args = {"backup", "create"},
                                         .stdoutMode = utils::Output::Capture,
                                         .stderrMode = utils::Output::Merge,
                                         .workDir = kWork});
  };
  // Polls for about four seconds, then asks once more so that a change during the last sleep still
  // counts.
  auto waitFor = [](const std::function<bool()>& ready) {
    for (int i = 0; i < 400 && !ready(); ++i) std::this_thread::sleep_for(10ms);
    return ready();
  };
  auto partialExists = [&] {
    for (const auto& name : filesIn(folder)) {
      if (name.ends_with(".partial")) return true;
    }
    return false;
  };

  {
    SCOPED_TRACE("Ctrl-C while the dump runs");
    auto child = startCreate();
    ASSERT_TRUE(child) << child.error().message();
    // The partial file shows that the dump has begun; a signal sent earlier could end the command
    // before there was anything to clean up.
    ASSERT_TRUE(waitFor(partialExists));
    (*child)->Kill(SIGINT);
    auto ended = (*child)->Wait();
    ASSERT_TRUE(ended);
    // 128 + 2 for SIGINT, given as an exit code: the command caught the signal and ended by
    // itself.
    EXPECT_EQ(ended->exitCode, 130) << ended->out;
    EXPECT_EQ(filesIn(folder), before);
  }
  {
    SCOPED_TRACE("the dump program killed half-way");
    auto child = startCreate();
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_TRUE(waitFor(partialExists));
    // `-f` matches against whole command lines. korvanta's own is `./korvanta backup create`,
    // which does not contain the pattern, so it survives to report the failure.
    run("pkill", {"-KILL", "-f", "dump -uroot"});
    auto ended = (*child)->Wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exitCode, 1) << ended->out;
    EXPECT_THAT(ended->out, HasSubstr("the dump program failed"));
    EXPECT_EQ(filesIn(folder), before);
  }
  {
    SCOPED_TRACE("the backup folder's file system full");
    const fs::path small = "/tmp/kv-backup-small";
    fs::create_directories(small);
    // A real file system capped at 256 KiB, too small for the compressed dump, so the write fails
    // with the kernel's own error.
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k"), 0) << std::strerror(errno);
    std::ofstream(fs::path(kWork) / "small.yaml") << "backup:\n  path: " << small.string() << "\n";
    const Ran full = run("./korvanta", {"--config", "small.yaml", "backup", "create"});
    EXPECT_EQ(full.status, 1) << full.out;
    EXPECT_THAT(full.out, HasSubstr("No space left on device"));
    // Has to be read while the tmpfs is mounted; afterwards the path shows the bare mount point,
    // which would be empty whatever the command left behind.
    EXPECT_THAT(filesIn(small), IsEmpty());
    ::umount(small.c_str());
  }
  {
    SCOPED_TRACE("the database service stopped");
    ASSERT_EQ(run("docker-compose", {"stop", "mysql"}).status, 0);
    const Ran stopped = run("./korvanta", {"backup", "create"});
    EXPECT_EQ(stopped.status, 1) << stopped.out;
    EXPECT_THAT(stopped.out, HasSubstr("the mysql service is not running"));
    EXPECT_EQ(filesIn(folder), before);
    // Later tests use the same database, so it must be started and answering again before this one
    // ends.
    ASSERT_EQ(run("docker-compose", {"start", "mysql"}).status, 0);
    ASSERT_TRUE(waitForDatabase());
  }
}

// Returns the trimmed output of any query for a single value. If the query fails this is the error
// text, which then differs from the expected value.
std::string count(const std::string& query) { return utils::TrimSpace(sql(query).out); }

TEST_F(BackupSandboxTest, ABackupIsProvedByAThrowawayServerAndRestoredOverLaterChanges) {
  ASSERT_EQ(run("./korvanta", {"backup", "create"}).status, 0);
  const Ran verified = run("./korvanta", {"backup", "verify", "latest"});
  ASSERT_EQ(verified.status, 0) << verified.out;
  EXPECT_THAT(verified.out, HasSubstr("restores"));
  // The throwaway server and its data are gone.
  EXPECT_EQ(utils::TrimSpace(run("docker", {"ps", "-aq", "--filter", "name=korvanta-verify"}).out), "");
  const auto listed = nlohmann::json::parse(run("./korvanta", {"backup", "list", "--json"}).out);
  const auto latest = listed["backups"][0];
  EXPECT_EQ(latest["verified"]["ok"], true);

  // Changes made after the backup; the restore puts the backup's state back.
  ASSERT_EQ(sql("DELETE FROM shop.orders WHERE id < 1000; CREATE TABLE shop.later (id INT);").status, 0);
  std::atomic<bool> stop = false;
  std::vector<std::string> commandLines;
  std::thread sampler([&] { commandLines = sampleCommandLines(stop); });
  const Ran restored = run("./korvanta", {"backup", "restore", latest["id"].get<std::string>(), "--yes"});
  stop = true;
  sampler.join();
  ASSERT_EQ(restored.status, 0) << restored.out;
  for (const auto& line : commandLines) ASSERT_THAT(line, ::testing::Not(HasSubstr(kPassword)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM shop.orders"), std::to_string(kRows));
  // The table made after the backup must be gone, which shows that the restore replaces the
  // database and does not merely load over it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM information_schema.tables WHERE table_name = 'later'"), "0");
  // The other service was stopped for the load and runs, healthy, again.
  const std::string web = utils::TrimSpace(run("docker-compose", {"ps", "-q", "web"}).out);
  EXPECT_EQ(utils::TrimSpace(run("docker", {"inspect", "--format", "{{.State.Health.Status}}", web}).out), "healthy");
  // Web being healthy now does not prove it was ever stopped, so the engine's event record is
  // asked. `--until 0s` makes the command end instead of following new events.
  const Ran events = run("docker", {"events", "--since", "10m", "--until", "0s", "--filter", "container=" + web,
                                    "--filter", "event=stop", "--format", "{{.Action}}"});
  EXPECT_THAT(events.out, HasSubstr("stop")) << "web was stopped during the restore";
  const auto after = nlohmann::json::parse(run("./korvanta", {"backup", "list", "--json"}).out);
  EXPECT_EQ(after["backups"][0]["trigger"], "before-restore") << "the safety backup, taken first";
  // 499000 rows: the safety backup was taken after the DELETE and before the load, so it holds the
  // state the restore replaced.
  EXPECT_EQ(after["backups"][0]["tables"]["shop.orders"], kRows - 1000);
}

TEST_F(BackupSandboxTest, AnAlteredBackupFailsVerifyAndRestoreTouchesNothing) {
  ASSERT_EQ(run("./korvanta", {"backup", "create"}).status, 0);
  const auto listed = nlohmann::json::parse(run("./korvanta", {"backup", "list", "--json"}).out);
  const std::string id = listed["backups"][0]["id"];
  const fs::path file = fs::path(kWork) / "backups" / listed["backups"][0]["file"].get<std::string>();
  {
    // Opened for reading and writing without truncation, so one bit changes and the length stays
    // the same. The block closes the stream, which puts the byte on disk before verify reads it.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(100);
    const char c = static_cast<char>(f.get());
    // The read moved the position to 101, and a file stream needs a seek between reading and
    // writing.
    f.seekp(100);
    f.put(static_cast<char>(c ^ 1));
  }
  const Ran verified = run("./korvanta", {"backup", "verify", id});
  EXPECT_EQ(verified.status, 1) << verified.out;
  EXPECT_THAT(verified.out, HasSubstr("backup " + id + " is damaged"));

  // A change made after the backup, which a load would overwrite; finding it intact below shows
  // that the refused restore did not reach the data.
  ASSERT_EQ(sql("UPDATE shop.orders SET note = 'changed' WHERE id = 7").status, 0);
  const Ran restored = run("./korvanta", {"backup", "restore", id, "--yes"});
  EXPECT_EQ(restored.status, 1) << restored.out;
  EXPECT_THAT(restored.out, HasSubstr("is damaged"));
  EXPECT_EQ(count("SELECT note FROM shop.orders WHERE id = 7"), "changed");
  const auto after = nlohmann::json::parse(run("./korvanta", {"backup", "list", "--json"}).out);
  EXPECT_EQ(after["backups"][0]["id"], id) << "no safety backup: nothing was touched";
  EXPECT_EQ(after["backups"][0]["verified"]["ok"], false);
  // Removes the damaged backup with its metadata, so later tests do not find it in their listings.
  fs::remove(file);
  fs::remove(fs::path(kWork) / "backups" / (id + ".json"));
}

// A restore started in the background and cut by `sig` while its load runs
// (the client that reads the backup is there); what it printed.
std::string cutDuringTheLoad(const std::string& id, int sig) {
  const std::string out = std::string(kWork) + "/cut.out";
  // `exec` replaces the shell, so the signal sent through `child` reaches korvanta itself. Output
  // goes to a file, which can still be read after a SIGKILL.
  auto child =
      utils::DefaultRunner().Start({.program = "sh",
                                    .args = {"-c", "exec ./korvanta backup restore " + id + " --yes >" + out + " 2>&1"},
                                    .workDir = kWork});
  EXPECT_TRUE(child) << child.error().message();
  // ASSERT macros need a function returning void, so the failure is recorded with EXPECT and the
  // function leaves by hand.
  if (!child) return "";
  bool loading = false;
  for (int i = 0; i < 3000 && !loading; ++i) {
    // The `$` restricts the match to a client with no arguments after `-uroot`, which leaves out
    // clients given a statement on the command line. pgrep exits 0 when something matches.
    loading = run("pgrep", {"-f", "MYSQL_PWD .* mysql -uroot$"}).status == 0;
    if (!loading) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(loading);
  (*child)->Kill(sig);
  auto ended = (*child)->Wait();
  EXPECT_TRUE(ended);
  // SIGKILL cannot be caught, so there is no exit code chosen by the program to compare; SIGINT
  // must give 130.
  if (ended && sig != SIGKILL) {
    EXPECT_EQ(ended->exitCode, 128 + sig);
  }
  return ts::session::slurp(out);
}

bool webRuns() {
  const std::string web = utils::TrimSpace(run("docker-compose", {"ps", "-q", "web"}).out);
  // An empty id means there is no container, and this answers false without calling inspect.
  return !web.empty() &&
         utils::TrimSpace(run("docker", {"inspect", "--format", "{{.State.Running}}", web}).out) == "true";
}

TEST_F(BackupSandboxTest, ARestoreCutShortPutsBackOrIsFinishedAndTheServicesItStoppedRunAgain) {
  ASSERT_EQ(run("./korvanta", {"backup", "create"}).status, 0);
  const auto listed = nlohmann::json::parse(run("./korvanta", {"backup", "list", "--json"}).out);
  const std::string id = listed["backups"][0]["id"];
  // Makes the two possible outcomes distinguishable: the backup holds 500000 rows, the safety
  // backup 495000.
  ASSERT_EQ(sql("DELETE FROM shop.orders WHERE id < 5000").status, 0);
  ASSERT_TRUE(webRuns());

  // Ctrl-C during the load: the safety backup goes back, web runs again.
  const std::string said = cutDuringTheLoad(id, SIGINT);
  EXPECT_THAT(said, HasSubstr("the safety backup")) << said;
  EXPECT_THAT(said, HasSubstr("was put back")) << said;
  // 495000 shows that the state from just before the restore came back, not the 500000 rows of the
  // backup being restored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM shop.orders"), std::to_string(kRows - 5000));
  EXPECT_TRUE(webRuns());

  // A kill leaves web stopped and the databases half loaded. Starting only
  // the database starts web too, as the restore's mark says; the mark then
  // goes. The next restore finishes the load, and starts web although
  // nothing ran it then.
  const fs::path mark = fs::path(kWork) / "backups" / ".restore.json";
  for (const auto& folder : {"docker/mysql", "docker/nginx/conf.d"}) fs::create_directories(fs::path(kWork) / folder);
  std::ofstream(fs::path(kWork) / "docker/mysql/my.cnf") << "[mysqld]\n";
  for (const bool startFirst : {true, false}) {
    SCOPED_TRACE(startFirst ? "app start, then restore" : "restore");
    cutDuringTheLoad(id, SIGKILL);
    // Confirms that the kill really landed while web was down; otherwise the checks below would
    // pass with nothing to recover.
    EXPECT_FALSE(webRuns());
    EXPECT_TRUE(fs::exists(mark));
    if (startFirst) {
      const Ran started = run("./korvanta", {"app", "start", "mysql"});
      ASSERT_EQ(started.status, 0) << started.out;
      EXPECT_TRUE(webRuns());
      EXPECT_FALSE(fs::exists(mark));
    }
    const Ran again = run("./korvanta", {"backup", "restore", id, "--yes"});
    ASSERT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(count("SELECT COUNT(*) FROM shop.orders"), std::to_string(kRows));
    EXPECT_TRUE(webRuns());
    EXPECT_FALSE(fs::exists(mark));
  }
}

// The oldest of four daily backups, restored with the default retention
// (seven days, three kept): the safety backup must not prune it away. Then
// the database is lost, and the restore brings it back with no safety
// backup to take.
TEST_F(BackupSandboxTest, ARestoreKeepsWhatItRestoresAndBringsBackALostDatabase) {
  const fs::path folder = fs::path(kWork) / "backups";
  // Starts from an empty folder so the exact backup counts below hold; remove_all also clears the
  // metadata and any mark file.
  for (const auto& name : filesIn(folder)) fs::remove_all(folder / name);
  ASSERT_EQ(run("./korvanta", {"backup", "create"}).status, 0);
  // Read from the database instead of assumed, so the test does not depend on the row count
  // earlier tests left.
  const std::string rows = count("SELECT COUNT(*) FROM shop.orders");
  auto listed = nlohmann::json::parse(run("./korvanta", {"backup", "list", "--json"}).out);
  const std::string oldest = listed["backups"][0]["id"];
  {
    auto meta = nlohmann::json::parse(ts::session::slurp(folder / (oldest + ".json")));
    // Only the date in the metadata changes; the id and file names stay, so the backup can still
    // be addressed as `oldest`.
    meta["created"] = "2026-01-01T00:00:00Z";
    std::ofstream(folder / (oldest + ".json")) << meta.dump();
  }
  // Two more make three, which the minimum keeps whatever their age. The safety backup is the
  // fourth, and it is the one that would push the oldest out.
  ASSERT_EQ(run("./korvanta", {"backup", "create"}).status, 0);
  ASSERT_EQ(run("./korvanta", {"backup", "create"}).status, 0);
  ASSERT_EQ(sql("DELETE FROM shop.orders WHERE id < 100").status, 0);

  const Ran restored = run("./korvanta", {"backup", "restore", oldest, "--yes"});
  ASSERT_EQ(restored.status, 0) << restored.out;
  EXPECT_THAT(restored.out, HasSubstr("safety backup"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM shop.orders"), rows);
  EXPECT_TRUE(fs::exists(folder / (oldest + ".sql.gz"))) << "the restored backup is still there";
  listed = nlohmann::json::parse(run("./korvanta", {"backup", "list", "--json"}).out);
  EXPECT_EQ(listed["backups"].size(), 4u) << listed.dump(2);

  // Of the seeded data this leaves `logs.empty`, which has no rows.
  ASSERT_EQ(sql("DROP DATABASE shop").status, 0);
  const Ran recovered = run("./korvanta", {"backup", "restore", oldest, "--yes"});
  ASSERT_EQ(recovered.status, 0) << recovered.out;
  EXPECT_THAT(recovered.out, HasSubstr("no safety backup"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM shop.orders"), rows);
  listed = nlohmann::json::parse(run("./korvanta", {"backup", "list", "--json"}).out);
  EXPECT_EQ(listed["backups"].size(), 4u) << "nothing to keep, so no safety backup";

  // No terminal to ask on and no --yes: nothing is replaced.
  const Ran unasked = run("./korvanta", {"backup", "restore", oldest});
  EXPECT_EQ(unasked.status, 1) << unasked.out;
  EXPECT_THAT(unasked.out, HasSubstr("confirm with --yes"));
}

// Last: the uninstall at its end stops the application.
TEST_F(BackupSandboxTest, ScheduledBackupsRunAsTheUnitSaysAndGoWithOffAndWithUninstall) {
  const fs::path timer = "/etc/systemd/system/korvanta-backup.timer";
  const fs::path service = "/etc/systemd/system/korvanta-backup.service";
  const Ran scheduled = run("./korvanta", {"backup", "schedule", "daily"});
  ASSERT_EQ(scheduled.status, 0) << scheduled.out;
  const std::string unit = ts::session::slurp(service);
  EXPECT_THAT(ts::session::slurp(timer), HasSubstr("OnCalendar=daily"));
  EXPECT_THAT(unit, HasSubstr(std::string("WorkingDirectory=") + kWork + "\n"));
  EXPECT_THAT(ts::session::slurp("/run/kv-recorder/systemctl.log"), HasSubstr("enable --now korvanta-backup.timer"));

  // What systemd would run, run the way it would.
  const std::string execStart = unit.substr(unit.find("ExecStart=") + 10, unit.find('\n', unit.find("ExecStart=")) - unit.find("ExecStart=") - 10);
  // `execStart` is the text between the ten characters of `ExecStart=` and the end of that line.
  // `run` starts it in the work folder, the same one the unit's WorkingDirectory was just checked
  // to name.
  const Ran byTimer = run("sh", {"-c", execStart});
  ASSERT_EQ(byTimer.status, 0) << execStart << "\n" << byTimer.out;
  const auto listed = nlohmann::json::parse(run("./korvanta", {"backup", "list", "--json"}).out);
  // The unit's own command line has to mark the backup as scheduled; the same create typed by hand
  // is recorded as manual.
  EXPECT_EQ(listed["backups"][0]["trigger"], "scheduled");
  EXPECT_THAT(ts::session::slurp("/var/log/korvanta/audit.jsonl"), HasSubstr("--scheduled"));

  ASSERT_EQ(run("./korvanta", {"backup", "schedule", "off"}).status, 0);
  EXPECT_FALSE(fs::exists(timer));
  EXPECT_FALSE(fs::exists(service));
  EXPECT_THAT(ts::session::slurp("/run/kv-recorder/systemctl.log"), HasSubstr("disable --now korvanta-backup.timer"));

  ASSERT_EQ(run("./korvanta", {"backup", "schedule", "hourly"}).status, 0);
  // The schedule was switched off above, so the units must exist again here for their absence
  // after the uninstall to mean anything.
  ASSERT_TRUE(fs::exists(timer));
  const Ran uninstalled = run("./korvanta", {"uninstall", "--yes"});
  EXPECT_FALSE(fs::exists(timer)) << uninstalled.out;
  EXPECT_FALSE(fs::exists(service)) << uninstalled.out;
  // The backups are the operator's data: uninstall leaves them.
  EXPECT_FALSE(filesIn(fs::path(kWork) / "backups").empty());
}

}  // namespace
}  // namespace kv::core

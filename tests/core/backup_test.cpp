// Backups without a database: the dump program is a scripted runner's reply,
// the backup folder a folder of the test. What is checked is what the real
// flow must do with what it is given: the file, its metadata, which failures
// leave nothing behind, what retention removes, where the password goes.
#include "internal/core/backup.hpp"
#include "internal/core/backup_schedule.hpp"
#include "internal/core/release_store.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/pkg/utils/digest.hpp"
#include "tests/support/files.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/scripted_runner.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Distinctive enough that a plain substring search through command lines and log messages can
// prove it absent without matching anything else by accident.
constexpr const char* kPassword = "s3cret-Root-pw";
// Several expectations are read out of this text: the server version from the second header line,
// and a row count of 3 for shop.orders from the three value groups of the single INSERT. The
// closing "Dump completed" line matters as well, since a dump cut just before it must be refused.
constexpr const char* kDump =
    "-- MariaDB dump 10.19\n-- Server version\t10.11.14-MariaDB\n"
    "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `shop`;\nUSE `shop`;\n"
    "CREATE TABLE `orders` (\n  `id` int\n);\nINSERT INTO `orders` VALUES (1),(2),(3);\n"
    "-- Dump completed on 2026-12-16 15:10:00\n";

// Dereferences the parse result unchecked, so pass only valid UTC literals. RestoreTest has a
// member of the same name that hides this one inside its tests.
utils::SystemTime at(const char* utc) { return *utils::ParseUTC(utc); }

// Returns an empty string when the file cannot be opened. A read error ends the loop like the end
// of the file does, so a broken file shows up as text that differs from the expected dump.
std::string gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  std::string text;
  char buf[4096];
  for (int n; gz && (n = gzread(gz, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  if (gz) gzclose(gz);
  return text;
}

// A working folder, the project's mysql service as Project gives it, a
// runner that plays it running, and a backup folder inside.
class BackupTest : public ::testing::Test {
 protected:
  // The manager is given the relative folder "backups" and releases are looked up under
  // "releases", so each test needs a working directory of its own. That directory belongs to the
  // whole process, which means these tests must not run side by side in threads of one process.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kv-backup-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer it is given, so it needs the writable data() of a
    // string and not a literal.
    root_ = ::mkdtemp(tmpl.data());
    old_ = fs::current_path();
    fs::current_path(root_);
    scriptService();
  }
  void TearDown() override {
    // Leave the folder before deleting it, or the process would be left standing in a directory
    // that no longer exists.
    fs::current_path(old_);
    fs::remove_all(root_);
  }

  // A running mysql service with one application database; the rules added
  // last win, so a case adds its failure after these.
  void scriptService() {
    // The id answered here is the container that the exec rules below expect in their prefixes.
    // Change one and the others must follow.
    runner_.on({"docker-compose", "ps", "-q", "mysql"}, {.output = "c0ffee\n"});
    // The first word says whether the container runs, the second names its image. A case that
    // wants a stopped container answers "false" instead.
    runner_.on({"docker", "inspect"}, {.output = "true mysql:8.0.37\n"});
    // The server's own schemas are listed on purpose: of these five names only shop may end up in
    // the dump command and in the metadata.
    runner_.on({"docker", "exec", "-e", "MYSQL_PWD", "c0ffee", "mysql"},
               {.output = "information_schema\nmysql\nperformance_schema\nshop\nsys\n"});
    runner_.on({"docker", "exec", "-e", "MYSQL_PWD", "c0ffee", "mysqldump"}, {.output = kDump});
  }

  // Every call builds a fresh manager, so what one passes on to the next is in the files on disk.
  // The fixed clock makes ids predictable: 2026-12-16T15:10:00Z becomes 20261216T151000Z. The
  // lambda keeps only the pointer, so `now` has to outlive the manager, as a literal does.
  BackupManager manager(const char* now = "2026-12-16T15:10:00Z", int keepMin = 3) {
    return BackupManager({.folder = "backups",
                          .retentionDays = 7,
                          .keepMin = keepMin,
                          .toolVersion = "1.0.0",
                          .databases = {{.service = "mysql",
                                         .engine = DatabaseEngine::MySQL,
                                         .image = "mysql:8.0.37",
                                         .login = DatabaseLogin{.user = "root", .password = kPassword}}}},
                         logger_, runner_, [now] { return at(now); });
  }

  // Backups already in the folder, by creation time; their dumps are stand-ins.
  void existing(const std::vector<const char*>& times, bool kept = false) {
    fs::create_directories("backups");
    for (const char* t : times) {
      // The id must be derived from the same time as `created`; for example 2026-12-14T00:00:00Z
      // gives 20261214T000000Z. No size or digest is recorded, so these entries serve listing and
      // retention, not restoring.
      BackupMeta m{.id = BackupID(at(t)), .created = t, .trigger = "manual", .kept = kept};
      // A backup's file carries its id. Listing reports metadata that names a file elsewhere as
      // damaged.
      m.file = m.id + ".sql.gz";
      testsupport::WriteAll("backups/" + m.file, "old");
      // A fatal assertion returns from this helper only. The calling test is marked failed but
      // still runs on.
      ASSERT_TRUE(WriteBackupMeta("backups", m));
    }
  }

  // Hidden files are included, so a leftover partial dump would show up in a comparison. Names are
  // sorted because directory iteration has no defined order, and a missing folder gives an empty
  // list.
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    if (fs::exists(root_ / "backups")) {
      for (const auto& e : fs::directory_iterator(root_ / "backups")) names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_, old_;
  // Shared by all managers of a test, so its calls add up. A check on one operation must first
  // note how many calls there were before it.
  testing::ScriptedRunner runner_;
  std::shared_ptr<testing::RecordingLogger> logger_ = std::make_shared<testing::RecordingLogger>();
};

TEST_F(BackupTest, ADumpBecomesACompressedFileWithItsMetadata) {
  auto m = manager();
  auto meta = m.Create("manual");
  ASSERT_TRUE(meta) << meta.error().message();

  EXPECT_THAT(folder(), ElementsAre("20261216T151000Z.json", "20261216T151000Z.sql.gz"));
  const std::string file = "backups/20261216T151000Z.sql.gz";
  EXPECT_EQ(gunzip(file), kDump);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The dump holds the application's data, so only the owner may read it. The mask drops the file
  // type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto listed = m.List();
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->newestFirst.size(), 1u);
  EXPECT_TRUE(listed->damaged.empty());
  const BackupMeta& stored = listed->newestFirst.front();
  EXPECT_EQ(stored.created, "2026-12-16T15:10:00Z");
  EXPECT_EQ(stored.trigger, "manual");
  EXPECT_EQ(stored.mysqlImage, "mysql:8.0.37");
  // Taken from the dump's header and not from the image tag; the two differ here (MariaDB 10.11.14
  // against mysql:8.0.37) so that a mix-up would be noticed.
  EXPECT_EQ(stored.serverVersion, "10.11.14-MariaDB");
  EXPECT_THAT(stored.databases, ElementsAre("shop"));
  EXPECT_THAT(stored.tables, ElementsAre(Pair("shop.orders", 3)));
  // Two sizes are kept apart: `size` is the compressed file on disk, `dumpBytes` the length of the
  // SQL text before compression.
  EXPECT_EQ(stored.size, static_cast<std::uint64_t>(st.st_size));
  EXPECT_EQ(stored.dumpBytes, std::string(kDump).size());
  EXPECT_EQ(stored.sha256, *utils::Sha256File(file));

  // Only the application's databases are dumped, as one consistent snapshot.
  const auto lines = runner_.commandLines();
  // Looking at the last line also pins the order: no command may run after the dump.
  EXPECT_THAT(lines.back(), HasSubstr("mysqldump -uroot --single-transaction --routines --triggers --events"));
  EXPECT_THAT(lines.back(), HasSubstr("--databases shop"));
}

// The release running when it was taken, and a backup before a deploy
// outlives retention.
TEST_F(BackupTest, ABackupNamesTheCurrentReleaseAndOneBeforeADeployIsKept) {
  // Two releases are stored so that the state decides which one is named, not merely that one
  // exists.
  ASSERT_TRUE(WriteRelease({.number = 3, .state = "previous"}));
  ASSERT_TRUE(WriteRelease({.number = 4, .state = "current"}));
  auto meta = manager().Create("before-deploy");
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->release, "4");
  EXPECT_TRUE(meta->kept);
  // Without any release a backup must still succeed, with an empty release name.
  fs::remove_all("releases");
  auto plain = manager().Create("manual");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->release, "");
  EXPECT_FALSE(plain->kept);
}

TEST_F(BackupTest, ThePasswordTravelsInTheEnvironmentOnly) {
  ASSERT_TRUE(manager().Create("manual"));
  for (const auto& cmd : runner_.calls()) {
    const std::string words = testing::ScriptedRunner::wordsOf(cmd, " ");
    EXPECT_THAT(words, ::testing::Not(HasSubstr(kPassword))) << words;
    // Docker's "-e NAME" without a value passes the variable on from docker's own environment. The
    // command line therefore shows the name only, and the value has to be in extraEnv, as its
    // single entry.
    if (cmd.program == "docker" && cmd.args.front() == "exec") {
      EXPECT_THAT(cmd.extraEnv, ElementsAre(Pair("MYSQL_PWD", kPassword))) << words;
    }
  }
  for (const auto& line : logger_->lines()) EXPECT_THAT(line.msg, ::testing::Not(HasSubstr(kPassword)));
}

TEST_F(BackupTest, AnImageWithoutMysqldumpIsDumpedWithMariadbDump) {
  // 127 is the usual exit status for a command that was not found. This rule is newer than the one
  // from scriptService, so it wins and the manager has to try the second program.
  runner_.on({"docker", "exec", "-e", "MYSQL_PWD", "c0ffee", "mysqldump"}, {.exitCode = 127});
  runner_.on({"docker", "exec", "-e", "MYSQL_PWD", "c0ffee", "mariadb-dump"}, {.output = kDump});
  auto meta = manager().Create("scheduled");
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->trigger, "scheduled");
  EXPECT_EQ(gunzip("backups/" + meta->file), kDump);
}

TEST_F(BackupTest, AFailedDumpLeavesNothingAndSaysWhy) {
  const std::string dump = kDump;
  const struct {
    const char* label;
    std::vector<std::string> prefix;
    testing::ScriptedRunner::Reply reply;
    const char* error;
  } cases[] = {
      {"the dump program fails",
       {"docker", "exec", "-e", "MYSQL_PWD", "c0ffee", "mysqldump"},
       {.exitCode = 2, .output = dump.substr(0, 80)},
       "the dump program failed: exit status 2"},
      {"the dump is cut short",
       {"docker", "exec", "-e", "MYSQL_PWD", "c0ffee", "mysqldump"},
       {.output = dump.substr(0, dump.find("-- Dump completed"))},
       "the dump program was cut short"},
      {"the dump is empty", {"docker", "exec", "-e", "MYSQL_PWD", "c0ffee", "mysqldump"}, {}, "wrote nothing"},
      {"the service is not running", {"docker-compose", "ps"}, {.output = ""}, "the mysql service is not running"},
      {"the container is stopped", {"docker", "inspect"}, {.output = "false mysql:8.0.37\n"}, "not running"},
      {"no application database",
       {"docker", "exec", "-e", "MYSQL_PWD", "c0ffee", "mysql"},
       {.output = "information_schema\nmysql\n"},
       "no database of the application"},
  };
  existing({"2026-12-01T00:00:00Z"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Adding the working rules again puts them in front of the failure scripted by the previous
    // case, so each round breaks exactly one thing.
    scriptService();
    runner_.on(c.prefix, c.reply);
    auto meta = manager().Create("manual");
    ASSERT_FALSE(meta);
    EXPECT_THAT(meta.error().message(), HasSubstr(c.error));
    // Nothing new, and retention did not run: the old backup is still there.
    EXPECT_THAT(folder(), ElementsAre("20261201T000000Z.json", "20261201T000000Z.sql.gz"));
  }
}

TEST(BackupRetentionTest, OnlyOldBackupsGoAndNeverTheNewestOrTheKeptOnes) {
  // With seven days of retention the limit is 2026-12-09T12:00:00Z: the backup of 12-10 is still
  // within it, the one of 12-08 is past it.
  const auto now = at("2026-12-16T12:00:00Z");
  auto backup = [](const char* t, bool kept = false) {
    return BackupMeta{.id = BackupID(at(t)), .created = t, .kept = kept};
  };
  // Reduces each backup to its date, the first ten characters of `created`, which keeps the
  // expected lists short and the failure messages readable.
  auto ids = [](const std::vector<BackupMeta>& all) {
    std::vector<std::string> out;
    for (const auto& m : all) out.push_back(m.created.substr(0, 10));
    return out;
  };
  const struct {
    const char* label;
    std::vector<BackupMeta> newestFirst;
    int keepMin;
    std::vector<std::string> expired;
  } cases[] = {
      {"all within retention", {backup("2026-12-15T00:00:00Z"), backup("2026-12-10T00:00:00Z")}, 1, {}},
      {"past retention, beyond keep_min",
       {backup("2026-12-15T00:00:00Z"), backup("2026-12-08T00:00:00Z"), backup("2026-12-01T00:00:00Z"),
        backup("2026-11-01T00:00:00Z")},
       1,
       {"2026-12-08", "2026-12-01", "2026-11-01"}},
      {"keep_min counts the newest",
       {backup("2026-12-15T00:00:00Z"), backup("2026-12-08T00:00:00Z"), backup("2026-12-01T00:00:00Z")},
       2,
       {"2026-12-01"}},
      {"keep_min keeps old ones", {backup("2026-11-02T00:00:00Z"), backup("2026-11-01T00:00:00Z")}, 3, {}},
      {"the newest is kept even with keep_min 0", {backup("2026-11-02T00:00:00Z")}, 0, {}},
      {"a kept one stays",
       {backup("2026-12-15T00:00:00Z"), backup("2026-11-02T00:00:00Z", true), backup("2026-11-01T00:00:00Z")},
       1,
       {"2026-11-01"}},
  };
  // Age alone is not enough to expire. With keepMin 2 and backups of 12-15, 12-08 and 12-01, the
  // first two are spared by count although 12-08 is too old, so only 12-01 goes. With keepMin 0 a
  // single old backup still stays.
  for (const auto& c : cases) {
    EXPECT_EQ(ids(ExpiredBackups(c.newestFirst, now, 7, c.keepMin)), c.expired) << c.label;
  }
}

TEST_F(BackupTest, ASuccessfulBackupAppliesRetention) {
  existing({"2026-12-14T00:00:00Z", "2026-12-01T00:00:00Z", "2026-11-20T00:00:00Z", "2026-11-10T00:00:00Z"});
  // The flag applies to all times of one call, so the kept backup needs a call of its own. It is
  // the oldest of all, so neither age nor count could save it.
  existing({"2026-11-01T00:00:00Z"}, /*kept=*/true);
  ASSERT_TRUE(manager("2026-12-16T15:10:00Z", /*keepMin=*/2).Create("manual"));
  // The new one and 12-14 (the two newest), the kept one; the rest were past seven days.
  EXPECT_THAT(folder(), ElementsAre("20261101T000000Z.json", "20261101T000000Z.sql.gz", "20261214T000000Z.json",
                                    "20261214T000000Z.sql.gz", "20261216T151000Z.json", "20261216T151000Z.sql.gz"));
}

// One damaged metadata file is named and hides none of the others; a file
// elsewhere, a wrong type or a size no one wrote are damage, never a value.
TEST_F(BackupTest, ADamagedMetadataFileIsNamedAndHidesNoOther) {
  existing({"2026-12-14T00:00:00Z", "2026-12-15T00:00:00Z"});
  const struct {
    const char* label;
    std::string text;
    const char* error;
  } cases[] = {
      {"not JSON", "{", "not a JSON object"},
      {"a file elsewhere", R"({"id":"20261214T000000Z","file":"../../etc/passwd","created":"2026-12-14T00:00:00Z"})",
       "does not belong to backup"},
      {"a wrong type", R"({"id":"20261214T000000Z","size":"big"})", "size holds"},
      {"a negative size", R"({"id":"20261214T000000Z","size":-1})", "size holds -1"},
      {"a size beyond any file", R"({"id":"20261214T000000Z","size":1e30})", "size holds"},
      {"a negative row count", R"({"id":"20261214T000000Z","tables":{"shop.orders":-3}})", "tables holds -3"},
      {"another backup's metadata",
       R"({"id":"20261215T000000Z","file":"20261215T000000Z.sql.gz","created":"2026-12-15T00:00:00Z"})",
       "it holds backup 20261215T000000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case overwrites the metadata of the same backup, 12-14, while 12-15 stays intact as the
    // one that must still be listed.
    testsupport::WriteAll("backups/20261214T000000Z.json", c.text);
    auto listed = manager().List();
    // Damage is part of a successful listing, not an error of it; otherwise one bad file would
    // block access to every other backup.
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->newestFirst.size(), 1u);
    EXPECT_EQ(listed->newestFirst[0].id, "20261215T000000Z");
    ASSERT_EQ(listed->damaged.size(), 1u);
    EXPECT_THAT(listed->damaged[0].path, HasSubstr("20261214T000000Z.json"));
    EXPECT_THAT(listed->damaged[0].why, HasSubstr(c.error));
    // Naming the damaged one says why it cannot be used.
    auto found = FindBackup(*listed, "20261214T000000Z");
    ASSERT_FALSE(found);
    EXPECT_THAT(found.error().message(), HasSubstr("is damaged"));
  }
}

// "latest" is the newest backup the operator or the schedule took, in the
// order backups were taken, whatever the clock said at the time.
TEST_F(BackupTest, LatestIsTheNewestTakenByTheOperatorOrTheScheduleWhateverTheClock) {
  // The clock ran ahead for the first, then was set right.
  ASSERT_TRUE(manager("2027-03-01T00:00:00Z").Create("manual"));
  // Taken second, but with an earlier clock than the first. Sorting by id or creation time would
  // put the 2027 backup in front of it.
  ASSERT_TRUE(manager("2026-12-16T15:10:00Z").Create("scheduled"));
  ASSERT_TRUE(manager("2026-12-16T15:20:00Z").Create("before-restore"));
  auto listed = manager().List();
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> order;
  for (const auto& m : listed->newestFirst) order.push_back(m.trigger);
  EXPECT_THAT(order, ElementsAre("before-restore", "scheduled", "manual"));
  auto latest = FindBackup(*listed, "latest");
  ASSERT_TRUE(latest) << latest.error().message();
  // The newest entry is the safety backup of 15:20, which "latest" passes over, so the scheduled
  // one of 15:10 is the answer.
  EXPECT_EQ(latest->id, "20261216T151000Z");

  // The clock set back to the second backup's own minute: a new id, newest.
  auto again = manager("2026-12-16T15:10:00Z").Create("manual");
  ASSERT_TRUE(again) << again.error().message();
  // The plain id is already taken by the scheduled backup of the same time, so a suffix keeps the
  // earlier file from being overwritten.
  EXPECT_EQ(again->id, "20261216T151000Z-2");
  EXPECT_EQ(FindBackup(*manager().List(), "latest")->id, "20261216T151000Z-2");

  // Built by hand, as FindBackup works on the catalogue it is given. When only safety backups
  // exist, "latest" must fail and point to ids rather than silently choose one.
  BackupCatalogue onlySafety{.newestFirst = {BackupMeta{.id = "20261216T151000Z", .trigger = "before-restore"}}};
  auto none = FindBackup(onlySafety, "latest");
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(), HasSubstr("name one by its id"));
}

// Backups the tool takes on its own never prune: the one a restore is about
// to use must still be there when the load starts.
TEST_F(BackupTest, OnlyTheOperatorsAndTheSchedulesBackupsApplyRetention) {
  for (const char* trigger : {"before-restore", "before-deploy", "before-upgrade", "manual"}) {
    SCOPED_TRACE(trigger);
    fs::remove_all("backups");
    existing({"2026-12-01T00:00:00Z", "2026-11-20T00:00:00Z", "2026-11-10T00:00:00Z"});
    ASSERT_TRUE(manager("2026-12-16T15:10:00Z", /*keepMin=*/1).Create(trigger));
    // All three old backups are past seven days and keepMin is 1. If retention runs, just the new
    // backup is left, which is 2 files; if not, four backups remain, which is 8 files.
    EXPECT_EQ(folder().size(), std::string(trigger) == "manual" ? 2u : 8u);
  }
}

// A restore over the scripted service: mysql and a web service run; the
// backup is a real one of the folder, so its digest holds.
class RestoreTest : public BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    existing({"2026-12-01T00:00:00Z", "2026-11-20T00:00:00Z"});
    // This trigger does not apply retention, so both older backups survive its creation and are
    // still there to be counted after a restore.
    auto made = manager("2026-12-02T00:00:00Z").Create("before-deploy");
    ASSERT_TRUE(made) << made.error().message();
    id_ = made->id;
    // Two services run, so a restore has to tell the database, which must stay up, from the writer
    // it must stop.
    runner_.on({"docker-compose", "ps", "--services"}, {.output = "mysql\nweb\n"});
    // The load, then the two look-ups that tell whether the databases hold
    // rows: the tables, then whether one has a row.
    runner_.on({"docker", "exec", "-i", "-e", "MYSQL_PWD", "c0ffee", "mysql", "-uroot"}, {});
    // Has to be added after the rule without -N, whose shorter prefix would otherwise answer the
    // look-ups too.
    runner_.on({"docker", "exec", "-i", "-e", "MYSQL_PWD", "c0ffee", "mysql", "-uroot", "-N"}, {.output = "1\n"});
    tables("73686F70 6F7264657273\n");  // shop orders
  }
  void tables(const std::string& hexLines) {
    // Answers once and is then used up, so the next look-up falls through to the older -N rule,
    // the one that tells whether a table has a row.
    runner_.on({"docker", "exec", "-i", "-e", "MYSQL_PWD", "c0ffee", "mysql", "-uroot", "-N"},
               {.output = hexLines, .times = 1});
  }
  Result<BackupManager::Restored> restore(const std::string& name) {
    const auto from = runner_.calls().size();
    // Retention is set as tight as it goes: by this clock the backup being restored is two weeks
    // old and keepMin is 1, so any pruning by the safety backup would delete it before the load.
    auto r = manager("2026-12-16T15:10:00Z", /*keepMin=*/1).Restore(name, [this] {
      ++broughtBack_;
      return Status{};
    });
    const auto all = runner_.commandLines();
    // Keep only this restore's commands. The fixture's own setup already ran a dump, which a
    // search by prefix would otherwise find first.
    lines_.assign(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    return r;
  }
  // Where the first line that begins with `prefix` stands; -1 when none does.
  int at(const std::string& prefix) const {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].starts_with(prefix)) return static_cast<int>(i);
    }
    return -1;
  }

  std::string id_;
  // Counts how often a restore called back to start the application again; both a successful and a
  // rolled back one must do so exactly once.
  int broughtBack_ = 0;
  std::vector<std::string> lines_;
};

TEST_F(RestoreTest, TheWritersStopBeforeTheSafetyBackupAndTheRestoredBackupOutlivesIt) {
  auto restored = restore(id_);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_FALSE(restored->safety.empty());
  const int stop = at("docker-compose stop web");
  const int safety = at("docker exec -e MYSQL_PWD c0ffee mysqldump");
  const int drop = at("docker exec -e MYSQL_PWD c0ffee mysql -uroot -e DROP DATABASE IF EXISTS `shop`;");
  // A command that was not found has position -1 and would pass as "earlier". Once the stop is
  // known to be present, the two comparisons below also prove that the other two commands ran.
  ASSERT_GE(stop, 0);
  EXPECT_LT(stop, safety) << "the writers stop first";
  EXPECT_LT(safety, drop) << "the safety backup is taken before anything is replaced";
  EXPECT_EQ(broughtBack_, 1);
  // What was fed to the load is the decompressed dump, exactly once.
  EXPECT_EQ(runner_.fed(), kDump);
  // The old backups past retention, and the one restored, are all still there.
  auto listed = manager().List();
  ASSERT_TRUE(listed);
  // Four are the two old ones from the setup, the restored one and the new safety backup.
  EXPECT_EQ(listed->newestFirst.size(), 4u);
  EXPECT_EQ(listed->newestFirst.front().trigger, "before-restore");
}

TEST_F(RestoreTest, ALostOrEmptyDatabaseIsRestoredWithoutASafetyBackup) {
  for (const char* hexLines : {"", "73686F70 6F7264657273\n"}) {
    SCOPED_TRACE(*hexLines ? "tables without rows" : "no tables at all");
    // Rules answer newest first: the tables, then whether one has a row.
    runner_.on({"docker", "exec", "-i", "-e", "MYSQL_PWD", "c0ffee", "mysql", "-uroot", "-N"},
               {.output = "0\n", .times = 1});
    // Added last so that it answers first. The rules of this round also come ahead of any that the
    // round before left unused.
    tables(hexLines);
    auto restored = restore(id_);
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(restored->safety, "");
    EXPECT_EQ(at("docker exec -e MYSQL_PWD c0ffee mysqldump"), -1) << "no dump was taken";
    // Skipping the safety backup must not skip the restore itself: the load still runs.
    EXPECT_GE(at("docker exec -i -e MYSQL_PWD c0ffee mysql -uroot"), 0);
  }
}

TEST_F(RestoreTest, AFailedLoadPutsTheSafetyBackupBack) {
  // Fails one time only, so the second load, that of the safety backup, falls through to the
  // succeeding rule of the setup.
  runner_.on({"docker", "exec", "-i", "-e", "MYSQL_PWD", "c0ffee", "mysql", "-uroot"},
             {.exitCode = 1, .output = "ERROR 1064", .times = 1});
  // Needed again because the failing rule above is newer than the setup's -N rule and its prefix
  // fits the look-ups as well; without this line they would use up the failure.
  runner_.on({"docker", "exec", "-i", "-e", "MYSQL_PWD", "c0ffee", "mysql", "-uroot", "-N"}, {.output = "1\n"});
  tables("73686F70 6F7264657273\n");
  auto restored = restore(id_);
  ASSERT_FALSE(restored);
  EXPECT_THAT(restored.error().message(), HasSubstr("load backup " + id_));
  EXPECT_THAT(restored.error().message(), HasSubstr("was put back"));
  // Two loads: the backup, then the safety backup, each after the drop.
  EXPECT_EQ(runner_.fed(), std::string(kDump) + kDump);
  EXPECT_EQ(broughtBack_, 1) << "the application runs again on the databases it had";
}

// `app start` after a restore was killed with services stopped: those start
// with whatever is asked, and the mark goes only once they run.
TEST_F(BackupTest, AStartBringsBackWhatAKilledRestoreStoppedAndThenForgetsIt) {
  // An empty `asked` means all services and must be passed on empty. Otherwise the stopped
  // services are appended without duplicates: mysql and web asked, web and worker marked, gives
  // mysql, web, worker.
  const struct {
    const char* label;
    std::vector<std::string> marked;  // empty: no mark
    std::vector<std::string> asked;
    std::vector<std::string> started;
    bool startFails = false;
    bool markAfter = false;
  } cases[] = {
      {"no restore was cut short", {}, {"web"}, {"web"}},
      {"all asked: all start", {"web", "worker"}, {}, {}},
      {"one named: the stopped come along", {"web", "worker"}, {"mysql", "web"}, {"mysql", "web", "worker"}},
      {"a start that fails keeps them owed", {"web"}, {"mysql"}, {"mysql", "web"}, true, true},
  };
  // These two answers make any service look started and healthy at once, so the wait ends on its
  // first look.
  runner_.on({"docker-compose", "ps", "-q"}, {.output = "c0ffee\n"});
  runner_.on({"docker", "inspect", "--format"}, {.output = "running healthy\n"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::create_directories("backups");
    // A failed start leaves its mark in place on purpose, so clear it or one case would leak into
    // the next.
    fs::remove("backups/.restore.json");
    if (!c.marked.empty()) testsupport::WriteAll("backups/.restore.json", nlohmann::json{{"stopped", c.marked}}.dump());
    const auto from = runner_.calls().size();
    std::vector<std::string> started;
    auto s = manager().StartWithCutRestore(c.asked, [&](const std::vector<std::string>& all) -> Status {
      started = all;
      if (c.startFails) return fail("docker-compose up: exit status 1");
      return {};
    });
    EXPECT_EQ(static_cast<bool>(s), !c.startFails);
    EXPECT_EQ(started, c.started);
    EXPECT_EQ(fs::exists("backups/.restore.json"), c.markAfter);
    // Each one the mark names is waited for, and nothing else.
    std::vector<std::string> waited;
    const auto lines = runner_.commandLines();
    // 21 is the length of "docker-compose ps -q ", so what remains is the service name. Starting
    // at `from` leaves out the waits of earlier cases.
    for (auto i = from; i < lines.size(); ++i)
      if (lines[i].starts_with("docker-compose ps -q ")) waited.push_back(lines[i].substr(21));
    // After a failed start there is nothing to wait for. In the first case web is started but not
    // waited for, since no mark names it.
    EXPECT_EQ(waited, c.startFails ? std::vector<std::string>{} : c.marked);
  }
}

TEST_F(RestoreTest, TheServersOwnSchemasAreNeverDroppedOrLoaded) {
  auto meta = FindBackup(*manager().List(), id_);
  ASSERT_TRUE(meta);
  // Only the metadata is changed, the dump stays as it was, so the refusal has to come from the
  // list of databases.
  meta->databases = {"shop", "mysql"};
  ASSERT_TRUE(WriteBackupMeta("backups", *meta));
  auto restored = restore(id_);
  ASSERT_FALSE(restored);
  EXPECT_THAT(restored.error().message(), HasSubstr("the server's own schema mysql"));
  EXPECT_THAT(lines_, IsEmpty()) << "refused before anything ran";
}

// The throwaway server's commands: any container of the verify.
TEST_F(BackupTest, VerifyCountsTablesOfADottedDatabaseAndBlamesNoBackupForAServerThatDidNotStart) {
  auto made = manager().Create("manual");
  ASSERT_TRUE(made) << made.error().message();
  BackupMeta meta = *made;
  // The key my.db.t can be split as my and db.t or as my.db and t. Both databases exist here, so
  // cutting at the first dot would count a table that is not there.
  meta.databases = {"my", "my.db"};
  meta.tables = {{"my.db.t", 5}};
  ASSERT_TRUE(WriteBackupMeta("backups", meta));
  // The prefix stops before the container id, so it fits whatever container the verify starts. The
  // 5 in the answer matches the recorded row count.
  runner_.on({"docker", "exec", "-e", "MYSQL_PWD"}, {.output = "0\t5\n"});
  auto verified = manager().Verify(meta.id);
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_THAT(runner_.commandLines(), ::testing::Contains(HasSubstr("COUNT(*) FROM `my.db`.`t`")));

  // Docker exits with 125 when docker itself fails, before the container's program runs. That says
  // nothing about the backup, so the error must differ from a failed check.
  runner_.on({"docker", "run"}, {.exitCode = 125, .output = "Unable to find image"});
  auto untried = manager().Verify(meta.id);
  ASSERT_FALSE(untried);
  EXPECT_THAT(untried.error().message(), HasSubstr("could not be tried"));
  // Read again from disk, because the point is that the stored result of the first verify was not
  // overwritten.
  auto stored = FindBackup(*manager().List(), meta.id);
  ASSERT_TRUE(stored && stored->verified);
  EXPECT_TRUE(stored->verified->ok) << "the earlier proof stands";
}

TEST_F(BackupTest, TheNextCreateRemovesWhatAKilledOneLeft) {
  existing({"2026-12-14T00:00:00Z"});
  testsupport::WriteAll("backups/.20261215T000000Z.sql.gz.partial", "cut short");
  // Hidden too, but not a partial dump: the cleanup has to go by the name pattern and leave other
  // files alone.
  testsupport::WriteAll("backups/.notes", "the operator's");
  ASSERT_TRUE(manager().Create("manual"));
  EXPECT_THAT(folder(), ElementsAre(".notes", "20261214T000000Z.json", "20261214T000000Z.sql.gz",
                                    "20261216T151000Z.json", "20261216T151000Z.sql.gz"));
}

}  // namespace
}  // namespace kv::core

namespace kv::core {
namespace {

TEST(BackupScheduleTest, UnitsRunTheToolFromItsFolderAndRefuseWhatSystemdWouldMisread) {
  // The folder has both a space and a percent sign. systemd splits ExecStart at spaces, hence the
  // quotes, and treats % as the start of a specifier, hence the doubled %%.
  auto units = BackupUnits("hourly", "/opt/kv/korvanta", "/srv/app 100%", "/srv/app 100%/my.yaml");
  ASSERT_TRUE(units) << units.error().message();
  EXPECT_THAT(units->service, HasSubstr("WorkingDirectory=/srv/app 100%%\n"));
  EXPECT_THAT(
      units->service,
      HasSubstr("ExecStart=\"/opt/kv/korvanta\" backup create --scheduled --config \"/srv/app 100%%/my.yaml\"\n"));
  EXPECT_THAT(units->timer, HasSubstr("OnCalendar=hourly\n"));
  EXPECT_EQ(ScheduleOf(units->timer), "hourly");
  // An OnCalendar line alone is not enough to be recognised, so a timer somebody else wrote is not
  // reported as the tool's schedule.
  EXPECT_EQ(ScheduleOf("[Timer]\nOnCalendar=daily\n"), "") << "a timer that is not the tool's";

  // A quote or backslash would change how the quoted path is read, and a newline would end the
  // line and turn the rest of the path into a directive of its own. Such paths are refused, not
  // escaped.
  for (const char* dir : {"/srv/a\"b", "/srv/a\\b", "/srv/a\nExecStartPre=/bin/sh"}) {
    auto refused = BackupUnits("daily", "/opt/kv/korvanta", dir, "");
    ASSERT_FALSE(refused) << dir;
    EXPECT_THAT(refused.error().message(), HasSubstr("cannot be written into a systemd unit"));
  }
  EXPECT_FALSE(BackupUnits("weekly", "/opt/kv/korvanta", "/srv", ""));
}

TEST(BackupScheduleTest, InstallStartsTheTimerAndRemoveTakesBothUnitsAway) {
  std::string tmpl = (fs::temp_directory_path() / "kv-units-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  testing::ScriptedRunner runner;
  // The scheduler writes into the folder it is given, and the runner only records, so no real
  // systemd is touched.
  BackupScheduler scheduler(runner, dir);
  ASSERT_TRUE(scheduler.Install(*BackupUnits("daily", "/opt/kv/korvanta", "/srv/app", "")));
  EXPECT_TRUE(fs::exists(scheduler.ServicePath()));
  EXPECT_EQ(ScheduleOf(testsupport::ReadAll(scheduler.TimerPath())), "daily");
  // The order matters: systemd has to reread its unit files before it can enable a timer that was
  // just written.
  EXPECT_THAT(runner.commandLines(),
              ElementsAre("systemctl daemon-reload", "systemctl enable --now korvanta-backup.timer"));

  ASSERT_TRUE(scheduler.Remove());
  // The reload comes last, so that systemd forgets units whose files are gone.
  EXPECT_THAT(runner.commandLines().back(), "systemctl daemon-reload");
  EXPECT_FALSE(fs::exists(scheduler.ServicePath()));
  EXPECT_FALSE(fs::exists(scheduler.TimerPath()));
  const auto calls = runner.commandLines().size();
  ASSERT_TRUE(scheduler.Remove()) << "nothing to remove is no error";
  EXPECT_EQ(runner.commandLines().size(), calls) << "and runs nothing";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kv::core

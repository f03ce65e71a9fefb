// What the report tells of the backups, from a backup folder, a timer unit
// and an audit log of the test's own.
#include "internal/service/backup_status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/backup_catalogue.hpp"
#include "internal/core/backup_schedule.hpp"
#include "internal/pkg/audit/audit.hpp"
#include "tests/support/files.hpp"

namespace kv::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Builds the three things the status is read from (a catalogue of backup metadata, a timer unit,
// an audit log) in a fresh temporary folder, then checks both the JSON and the printed rows made
// from it. Tests call `backupAt`, `schedule` and `audit::Append` in whatever mix they need, then
// `status`, which passes the same paths on. Nothing depends on the real clock: both the current
// time and the time the schedule was set are fixed UTC texts, so ages can be compared to the
// second.
utils::SystemTime at(const char* utc) { return *utils::ParseUTC(utc); }

class BackupStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` overwrites the X characters in place and returns the same buffer, so the template
    // has to be a writable string that lives until the path is copied into `root_`.
    std::string tmpl = (fs::temp_directory_path() / "kv-backup-status-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(root_); }

  // Only the metadata is written; the dump named in `file` is never created, so a status here
  // rests on the catalogue alone. The id comes from the creation time: 2026-12-15T12:00:00Z gives
  // 20261215T120000Z.
  void backupAt(const char* created) {
    core::BackupMeta m{.id = core::BackupID(at(created)), .created = created, .trigger = "scheduled"};
    m.file = m.id + ".sql.gz";
    fs::create_directories(folder());
    ASSERT_TRUE(core::WriteBackupMeta(folder(), m));
  }
  // Scheduled at `since`: a schedule counts from when it was set.
  void schedule(const char* every, const char* since = "2026-11-01T00:00:00Z") {
    testsupport::WriteAll(timer(), core::BackupUnits(every, "/opt/korvanta", "/srv", "")->timer);
    // The unit has just been written, so its file time is the real present. It is set back to
    // `since`, because that file time is what tells when the schedule was set. Without this step
    // the cases scheduled long ago could not be told from recent ones.
    const auto t = std::chrono::system_clock::to_time_t(at(since));
    const struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, timer().c_str(), times, 0), 0);
  }
  nlohmann::ordered_json status(const char* now = "2026-12-16T12:00:00Z") {
    return BackupStatusJSON(folder(), timer(), (root_ / "audit.jsonl").string(), at(now));
  }
  std::string folder() const { return (root_ / "backups").string(); }
  std::string timer() const { return (root_ / "korvanta-backup.timer").string(); }

  fs::path root_;
};

TEST_F(BackupStatusTest, OverdueOnlyWhenScheduledAndTheNewestIsOlderThanTwoPeriods) {
  // The present is 2026-12-16T12:00:00Z in each case. Two daily periods are 48 hours, so a backup
  // 72 hours old is overdue and one 24 hours old is not; two hourly periods are 120 minutes, so 90
  // minutes pass and 180 do not. In the last case the backup is weeks old, but the schedule was
  // set an hour ago and the wait counts from there.
  const struct {
    const char* label;
    const char* every;  // nullptr: no schedule
    const char* newest;  // nullptr: no backup
    bool overdue;
    const char* scheduled = "2026-11-01T00:00:00Z";
  } cases[] = {
      {"no schedule, no backup", nullptr, nullptr, false},
      {"no schedule, an old backup", nullptr, "2026-11-01T00:00:00Z", false},
      {"daily, a day old", "daily", "2026-12-15T12:00:00Z", false},
      {"daily, three days old", "daily", "2026-12-13T12:00:00Z", true},
      {"hourly, ninety minutes old", "hourly", "2026-12-16T10:30:00Z", false},
      {"hourly, three hours old", "hourly", "2026-12-16T09:00:00Z", true},
      {"scheduled long ago, none yet", "daily", nullptr, true},
      {"scheduled an hour ago, none yet", "daily", nullptr, false, "2026-12-16T11:00:00Z"},
      {"scheduled again lately after old backups", "daily", "2026-11-02T00:00:00Z", false, "2026-12-16T11:00:00Z"},
  };
  for (const auto& c : cases) {
    // The framework has already run `SetUp` once and will run `TearDown` once more after the loop,
    // so calling them in this order keeps folders made and removed in pairs.
    TearDown();  // a fresh folder each case
    SetUp();
    if (c.every) schedule(c.every, c.scheduled);
    if (c.newest) backupAt(c.newest);
    const auto s = status();
    EXPECT_EQ(BackupsOverdue(s), c.overdue) << c.label << ": " << s.dump();
    // The first row must agree with the flag, so a reader of the printed report and a caller of
    // `BackupsOverdue` get the same answer.
    EXPECT_EQ(BackupRows(s)[0].second.find("OVERDUE") != std::string::npos, c.overdue) << c.label;
  }
}

TEST_F(BackupStatusTest, TheNewestBackupItsAgeAndTheLastRunWithItsResult) {
  schedule("daily");
  backupAt("2026-12-14T12:00:00Z");
  backupAt("2026-12-15T12:00:00Z");
  const std::string audit = (root_ / "audit.jsonl").string();
  // Only start lines carry a command and only end lines a result, so the two must be joined
  // through `op`. Operation 2 is later in the log but is a report, so the last run has to be
  // operation 1.
  for (const auto& [op, phase, command, result] :
       std::vector<std::tuple<const char*, const char*, const char*, const char*>>{
           {"1", "start", "korvanta backup create --scheduled", ""},
           {"1", "end", "", "failed"},
           {"2", "start", "korvanta report", ""},
           {"2", "end", "", "ok"}}) {
    audit::Line line{{"op", op}, {"phase", phase}, {"time", "2026-12-16T02:00:00Z"}};
    if (*command) line["command"] = command;
    if (*result) line["result"] = result;
    ASSERT_TRUE(audit::Append(audit, line));
  }
  const auto s = status();
  EXPECT_EQ(s["schedule"], "daily");
  EXPECT_EQ(s["newest"]["created"], "2026-12-15T12:00:00Z");
  // From noon on the 15th to noon on the 16th is 24 hours, or 86400 seconds; the row below gives
  // the same age as 24 h.
  EXPECT_EQ(s["newest"]["age_seconds"], 86400);
  EXPECT_EQ(s["last_run"]["result"], "failed") << "the last backup create, not the last command";
  const auto rows = BackupRows(s);
  EXPECT_THAT(rows[1].second, HasSubstr("20261215T120000Z (24 h old, scheduled)"));
  EXPECT_THAT(rows[2].second, HasSubstr("failed"));
}

// A scheduled run the host lock turned away leaves only its audit lines: the
// last run is that one, with why, not the older good backup.
TEST_F(BackupStatusTest, ARefusedRunIsTheLastRunWithItsReason) {
  schedule("daily");
  backupAt("2026-12-15T02:00:00Z");
  const std::string audit = (root_ / "audit.jsonl").string();
  const char* why = "Failed to create backup: another korvanta command is changing this host: \"install\" (pid 7)";
  // The end lines are given no time, so the time expected for the refused run is the one on its
  // start line.
  for (const audit::Line& line : {
           audit::Line{{"op", "1"},
                       {"phase", "start"},
                       {"time", "2026-12-15T02:00:00Z"},
                       {"command", "korvanta backup create --scheduled"}},
           audit::Line{{"op", "1"}, {"phase", "end"}, {"result", "ok"}},
           audit::Line{{"op", "2"},
                       {"phase", "start"},
                       {"time", "2026-12-16T02:00:00Z"},
                       {"command", "korvanta backup create --scheduled"}},
           audit::Line{{"op", "2"}, {"phase", "end"}, {"result", "refused"}, {"error", why}, {"exit", 1}},
       })
    ASSERT_TRUE(audit::Append(audit, line));
  const auto s = status();
  EXPECT_EQ(s["last_run"]["time"], "2026-12-16T02:00:00Z");
  EXPECT_EQ(s["last_run"]["result"], "refused");
  EXPECT_EQ(s["newest"]["created"], "2026-12-15T02:00:00Z") << "a refused run took no backup";
  EXPECT_EQ(BackupRows(s)[2].second, std::string("2026-12-16T02:00:00Z refused: ") + why);
}

TEST_F(BackupStatusTest, ADamagedCatalogueIsShownNotHidden) {
  fs::create_directories(folder());
  // A lone brace is JSON that cannot be parsed, under a name a real backup's metadata would have.
  // The status must still be returned, with the file named in `problem` and in the row for the
  // newest backup.
  testsupport::WriteAll(folder() + "/20261215T120000Z.json", "{");
  const auto s = status();
  EXPECT_THAT(s["problem"].get<std::string>(), HasSubstr("20261215T120000Z.json"));
  EXPECT_THAT(BackupRows(s)[1].second, HasSubstr("20261215T120000Z.json"));
}

}  // namespace
}  // namespace kv::service

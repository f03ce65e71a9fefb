// The backup a deploy or an upgrade takes first, decided from the project:
// nothing to back up goes ahead without one; a running database service the
// tool cannot log in to stops the change before anything happens.
#include "internal/service/releases.hpp"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pkg/utils/temp.hpp"
#include "tests/support/files.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/scripted_runner.hpp"

namespace kv::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(BackupBeforeChangeTest, DecidesFromTheProjectsDatabaseServices) {
  struct Case {
    std::string name;
    std::string compose;  // compose.yaml; empty: none
    std::string running;  // what `ps -q db` prints
    bool backupTried;
    std::string error;  // empty: goes ahead without a backup
  } cases[] = {
      {"no project", "", "", false, ""},
      {"no database service", "services:\n  web:\n    image: nginx\n", "", false, ""},
      {"database not running", "services:\n  db:\n    image: mariadb\n    environment:\n      MARIADB_ROOT_PASSWORD: pw\n",
       "", false, ""},
      {"running without a login", "services:\n  db:\n    image: postgres:16\n", "abc123\n", false,
       "the database service db cannot be backed up before the deploy (service db gives the postgresql superuser "
       "password in none of POSTGRES_PASSWORD"},
      {"running with a login", "services:\n  db:\n    image: mariadb\n    environment:\n      MARIADB_ROOT_PASSWORD: pw\n",
       "abc123\n", true, "the backup before the deploy failed, so nothing was changed"},
  };
  const fs::path before = fs::current_path();
  for (const auto& c : cases) {
    auto dir = utils::TempDir::Create("kv-backup-first");
    ASSERT_TRUE(dir);
    fs::current_path(dir->path());
    if (!c.compose.empty()) testsupport::WriteAll("compose.yaml", c.compose);
    testing::ScriptedRunner runner;
    runner.on({"docker-compose", "ps", "-q", "db"}, {.output = c.running});
    // The backup itself fails at its first look at the engine: enough to
    // show it was asked for.
    runner.on({"docker"}, {.exitCode = 1, .output = "no engine here"});
    config::Config config;
    config.Backup.Path = dir->path() + "/backups";
    testing::RecordingLogger log;
    int factories = 0;
    auto taken = BackupBeforeChange(
        "deploy", config, log, runner,
        [&] {
          ++factories;
          return core::BackupManager({.folder = config.Backup.Path,
                                      .composeFiles = {"-f", dir->path() + "/compose.yaml"},
                                      .databases = core::Project::Load({}).value().Databases()},
                                     std::make_shared<testing::RecordingLogger>(), runner);
        },
        [](const std::string&) { return std::optional<std::uint64_t>(1ull << 40); });
    fs::current_path(before);
    EXPECT_EQ(factories > 0, c.backupTried) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(taken) << c.name << ": " << taken.error().message();
      EXPECT_EQ(*taken, "") << c.name;
    } else {
      ASSERT_FALSE(taken) << c.name;
      EXPECT_THAT(taken.error().message(), HasSubstr(c.error)) << c.name;
    }
  }
}

}  // namespace
}  // namespace kv::service

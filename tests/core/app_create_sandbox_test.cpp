// `app create` with the real programs its files are made for, inside the
// sandbox: Debian's crontab on a private spool, nginx serving the generated
// servers, docker-compose reading the generated project, and the
// log-rotation script run where the cron line expects it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/app_create.hpp"
#include "internal/core/app_templates.hpp"
#include "internal/core/compose.hpp"
#include "tests/support/sandbox_guard.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/files.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kCronLine = std::string(kLogrotateCronLine) + "\n";

// What a program printed and how it ended, whatever the status.
struct Ran {
  int exitCode = -1;
  std::string out;
};

Ran run(const std::string& program, const std::vector<std::string>& args) {
  utils::Command cmd{.program = program, .args = args};
  cmd.stdoutMode = utils::Output::Capture;
  cmd.stderrMode = utils::Output::Merge;
  auto r = utils::DefaultRunner().Run(cmd);
  EXPECT_TRUE(r) << program << ": " << r.error().message();
  if (!r) return {};
  return {r->termSignal == 0 ? r->exitCode : -1, r->out};
}

std::string crontabList() {
  const Ran listed = run("crontab", {"-l"});
  return listed.exitCode == 0 ? listed.out : "<" + listed.out + ">";
}

class AppCreateSandboxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testsupport::InSandbox()) << "writes the crontab spool, /etc and /data";
    auto dir = testsupport::TempDir::Create("kv-tls");
    ASSERT_TRUE(dir);
    tls_ = new testsupport::TempDir(std::move(*dir));
    // A throw-away self-signed pair, as an operator would supply one.
    auto made =
        testsupport::RunOutput("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                           "/CN=localhost", "-keyout", *tls_ / "key.pem", "-out", *tls_ / "cert.pem"});
    ASSERT_TRUE(made) << made.error().message();
  }

  static void TearDownTestSuite() {
    delete tls_;
    tls_ = nullptr;
  }

  void SetUp() override {
    KV_REQUIRE_SANDBOX();
    ASSERT_NE(tls_, nullptr);
    // Every test starts with no crontab for root.
    (void)run("crontab", {"-r"});
    auto dir = testsupport::TempDir::Create("kv-app");
    ASSERT_TRUE(dir);
    work_.emplace(std::move(*dir));
    oldCwd_ = fs::current_path();
    fs::current_path(work_->path());
    config_.App.TLSKeyFile = *tls_ / "key.pem";
    config_.App.TLSCertFile = *tls_ / "cert.pem";
    config_.App.DBPassword = "Sandbox-Pass-1";
  }

  void TearDown() override {
    KV_REQUIRE_SANDBOX();
    fs::current_path(oldCwd_);
  }

  Status create() {
    AppCreator creator(logger_, {{config::kArchFolder, "amd64"}}, config_);
    return creator.InitApp();
  }

  static testsupport::TempDir* tls_;
  std::optional<testsupport::TempDir> work_;
  fs::path oldCwd_;
  config::Config config_;
  std::shared_ptr<testing::RecordingLogger> logger_ = std::make_shared<testing::RecordingLogger>();
};

testsupport::TempDir* AppCreateSandboxTest::tls_ = nullptr;

TEST_F(AppCreateSandboxTest, CronLineJoinsAnEmptyTableOnce) {
  ASSERT_EQ(run("crontab", {"-l"}).out, "no crontab for root\n");
  ASSERT_TRUE(create());
  ASSERT_TRUE(create());
  EXPECT_EQ(crontabList(), kCronLine);
  EXPECT_THAT(logger_->messages(), Contains("Logrotate cron job already exists"));
}

TEST_F(AppCreateSandboxTest, CronLineJoinsAnExistingTableOnce) {
  const std::string jobs = "MAILTO=ops\n30 2 * * * /usr/bin/backup\n";
  kv::testsupport::WriteAll("jobs", jobs);
  ASSERT_EQ(run("crontab", {"jobs"}).exitCode, 0);
  ASSERT_TRUE(create());
  ASSERT_TRUE(create());
  EXPECT_EQ(crontabList(), jobs + kCronLine);
}

TEST_F(AppCreateSandboxTest, UnreadableSpoolIsLeftAlone) {
  // The copy-on-write root cannot rename folders: remove the (empty) spool
  // and put it back as Debian's cron package has it.
  const std::string spool = "/var/spool/cron/crontabs";
  fs::remove_all(spool);
  kv::testsupport::WriteAll(spool, "not a folder\n");

  auto s = create();
  const std::string after = kv::testsupport::ReadAll(spool);
  fs::remove(spool);
  fs::create_directory(spool);
  ASSERT_EQ(run("chgrp", {"crontab", spool}).exitCode, 0);
  fs::permissions(spool, static_cast<fs::perms>(01730));

  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), StartsWith("failed to setup cron job: failed to check crontab: exit status 1: "));
  EXPECT_THAT(s.error().message(), HasSubstr("not a directory"));
  EXPECT_EQ(after, "not a folder\n");
  EXPECT_FALSE(fs::exists("docker"));
}

TEST_F(AppCreateSandboxTest, NginxServesBothServersThroughTheUpstream) {
  ASSERT_TRUE(create());
  // Where the nginx container mounts the generated folders.
  fs::create_directories("/etc/nginx/ssl");
  fs::create_directories("/etc/nginx/logs");
  fs::copy_file("docker/nginx/ssl/private.pem", "/etc/nginx/ssl/private.pem", fs::copy_options::overwrite_existing);
  fs::copy_file("docker/nginx/ssl/public.pem", "/etc/nginx/ssl/public.pem", fs::copy_options::overwrite_existing);
  // The upstream names the compose service "app".
  std::ofstream("/etc/hosts", std::ios::app) << "127.0.0.1 app\n";

  const std::string conf = *work_ / "nginx.conf";
  kv::testsupport::WriteAll(conf, "pid " + (*work_ / "nginx.pid") +
                                      ";\nerror_log stderr;\nevents {}\nhttp {\n"
                                      "  log_format main '$remote_addr \"$request\" $status';\n"
                                      "  include " +
                                      (*work_ / "docker/nginx/conf.d/*.conf") + ";\n}\n");
  const Ran checked = run("nginx", {"-t", "-c", conf});
  ASSERT_EQ(checked.exitCode, 0) << checked.out;

  // The application stand-in behind the upstream.
  kv::testsupport::WriteAll(*work_ / "www/index.html", "hello from app\n");
  utils::Command backend{.program = "busybox", .args = {"httpd", "-f", "-p", "127.0.0.1:8000", "-h", *work_ / "www"}};
  backend.stdoutMode = utils::Output::Discard;
  backend.stderrMode = utils::Output::Discard;
  auto app = utils::DefaultRunner().Start(backend);
  ASSERT_TRUE(app) << app.error().message();
  utils::Command server{.program = "nginx", .args = {"-c", conf, "-g", "daemon off;"}};
  server.stdoutMode = utils::Output::Discard;
  server.stderrMode = utils::Output::Discard;
  auto nginx = utils::DefaultRunner().Start(server);
  ASSERT_TRUE(nginx) << nginx.error().message();

  const auto get = [](const std::string& url) { return run("curl", {"-sk", "--max-time", "5", url}).out; };
  EXPECT_TRUE(testsupport::WaitUntil([&] { return get("https://127.0.0.1/") == "hello from app\n"; }, 30s))
      << get("https://127.0.0.1/");
  EXPECT_EQ(get("http://127.0.0.1/"), "hello from app\n");
  EXPECT_THAT(kv::testsupport::ReadAll("/etc/nginx/logs/default_443_access.log"), HasSubstr("\"GET / HTTP/1.1\" 200"));
  EXPECT_THAT(kv::testsupport::ReadAll("/etc/nginx/logs/default_80_access.log"), HasSubstr("\"GET / HTTP/1.1\" 200"));

  (*nginx)->Kill(SIGQUIT);
  (void)(*nginx)->Wait();
  (*app)->Kill(SIGTERM);
  (void)(*app)->Wait();
}

TEST_F(AppCreateSandboxTest, DockerComposeReadsTheProjectBeforeAndAfterItsRewrites) {
  auto bin = testsupport::UseBundleBinaries();
  ASSERT_TRUE(bin) << bin.error().message();
  ASSERT_TRUE(create());
  const Ran fresh = run("docker-compose", {"config"});
  ASSERT_EQ(fresh.exitCode, 0) << fresh.out;
  EXPECT_THAT(fresh.out, HasSubstr("MYSQL_ROOT_PASSWORD: Sandbox-Pass-1"));

  fs::create_directories("app/web");
  ComposeManager compose(config_, logger_);
  ASSERT_TRUE(compose.UpdateProjectName());
  ASSERT_TRUE(compose.UpdateMySQLPassword());
  const Ran rewritten = run("docker-compose", {"config"});
  ASSERT_EQ(rewritten.exitCode, 0) << rewritten.out;
  EXPECT_THAT(rewritten.out, HasSubstr("PROJECT_NAME: web"));
  EXPECT_THAT(rewritten.out, ::testing::ContainsRegex("MYSQL_ROOT_PASSWORD: [A-Za-z0-9]{16}\n"));
}

TEST_F(AppCreateSandboxTest, LogrotateScriptRotatesOnlyPastTheLimit) {
  // The production home: there the cron line, the mode change and the
  // script's own folders all name the same files.
  fs::create_directories(kAppHome);
  fs::current_path(kAppHome);
  ASSERT_TRUE(create());
  struct stat st {};
  ASSERT_EQ(::stat("/data/korvanta/scripts/logrotate_app.sh", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  const std::string logs = "/data/korvanta/docker/app/logs";
  const std::string archive = logs + "/archive";
  const auto rotate = [] { return run("/bin/bash", {"/data/korvanta/scripts/logrotate_app.sh"}); };
  const auto logOfMiB = [&](int mib) {
    std::ofstream out(logs + "/app.log", std::ios::binary | std::ios::trunc);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < mib; ++i) out << block;
  };
  const auto archived = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(archive)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };

  const Ran none = rotate();
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_EQ(none.out, "Warning: Log file /data/korvanta/docker/app/logs/app.log does not exist\n");
  ASSERT_TRUE(fs::is_directory(archive));

  // Exactly at the limit: kept as it is.
  logOfMiB(100);
  EXPECT_EQ(rotate().exitCode, 0);
  EXPECT_EQ(fs::file_size(logs + "/app.log"), 100u << 20);
  EXPECT_TRUE(archived().empty());

  // Past it: copied aside, emptied in place, old archives compressed or dropped.
  kv::testsupport::WriteAll(archive + "/app.log.2026-01-01-000000", "old rotation\n");
  kv::testsupport::WriteAll(archive + "/app.log.2025-01-01-000000.gz", "ancient\n");
  ASSERT_EQ(run("touch", {"-d", "3 days ago", archive + "/app.log.2026-01-01-000000"}).exitCode, 0);
  ASSERT_EQ(run("touch", {"-d", "40 days ago", archive + "/app.log.2025-01-01-000000.gz"}).exitCode, 0);
  logOfMiB(101);
  struct stat before {};
  ASSERT_EQ(::stat((logs + "/app.log").c_str(), &before), 0);

  const Ran rotated = rotate();
  EXPECT_EQ(rotated.exitCode, 0) << rotated.out;
  EXPECT_THAT(rotated.out, HasSubstr("Log rotation completed at "));
  EXPECT_EQ(fs::file_size(logs + "/app.log"), 0u);
  struct stat after {};
  ASSERT_EQ(::stat((logs + "/app.log").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the log must be emptied in place";

  const auto names = archived();
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0], "app.log.2026-01-01-000000.gz");
  EXPECT_THAT(names[1], ::testing::MatchesRegex("app\\.log\\.[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{6}"));
  EXPECT_EQ(fs::file_size(archive + "/" + names[1]), 101u << 20);
  ASSERT_EQ(::stat((archive + "/" + names[1]).c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace kv::core

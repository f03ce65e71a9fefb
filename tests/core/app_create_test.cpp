// AppCreator in a temporary working directory, with crontab played by a
// small in-memory stand-in (the real crontab is exercised in the sandbox
// suite): the tree, modes, file texts, skipping, and every cron outcome.
#include "internal/core/app_create.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "internal/core/app_templates.hpp"
#include "internal/pkg/utils/files.hpp"
#include "tests/support/configs.hpp"
#include "tests/support/files.hpp"
#include "tests/support/recording_logger.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kCronLine = "0 0 * * * /bin/bash /data/korvanta/scripts/logrotate_app.sh";

// crontab as an in-memory table: `crontab -l` prints it (or says there is
// none), `crontab FILE` replaces it with the file's bytes.
class FakeCrontab final : public utils::ProcessRunner {
 public:
  std::optional<std::string> table;  // nullopt: the user has no crontab
  std::optional<utils::ProcessResult> listFailure;
  std::optional<utils::ProcessResult> installFailure;
  bool missing = false;  // crontab is not installed at all
  std::vector<std::vector<std::string>> calls;

  Result<utils::ProcessResult> Run(const utils::Command& cmd) override {
    calls.push_back(cmd.args);
    EXPECT_EQ(cmd.program, "crontab");
    if (missing) return fail("exec: \"crontab\": executable file not found in $PATH");
    utils::ProcessResult r;
    r.exitCode = 0;
    if (cmd.args == std::vector<std::string>{"-l"}) {
      if (listFailure) return *listFailure;
      if (!table) {
        r.exitCode = 1;
        r.err = "no crontab for root\n";
      } else {
        r.out = *table;
      }
      return r;
    }
    EXPECT_EQ(cmd.args.size(), 1u);
    if (installFailure) return *installFailure;
    auto bytes = utils::ReadFile(cmd.args.at(0));
    EXPECT_TRUE(bytes) << cmd.args.at(0);
    table = bytes.value_or("");
    return r;
  }

  Result<std::unique_ptr<utils::Child>> Start(const utils::Command&) override { return fail("not used"); }

  int installs() const {
    int n = 0;
    for (const auto& c : calls) n += c != std::vector<std::string>{"-l"};
    return n;
  }
};

utils::ProcessResult exited(int code, std::string err) {
  utils::ProcessResult r;
  r.exitCode = code;
  r.err = std::move(err);
  return r;
}

const std::vector<std::string> kAllFiles = {
    "scripts/logrotate_app.sh",
    "docker/nginx/conf.d/default_80.conf",
    "docker/nginx/conf.d/default_443.conf",
    "docker/nginx/conf.d/upstream.conf",
    "docker/nginx/ssl/private.pem",
    "docker/nginx/ssl/public.pem",
    "docker/mysql/my.cnf",
    "app/.dockerignore",
    "app/.npmrc",
    "app/.env",
    "app/Dockerfile",
    "docker-compose.yml",
    "k8s-deploy.yml",
};

class AppCreateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kv-app-create-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    oldCwd_ = fs::current_path();
    fs::create_directories(root_ + "/work");
    fs::create_directories(root_ + "/operator");
    fs::create_directories(root_ + "/tmp");
    ASSERT_EQ(::chdir((root_ + "/work").c_str()), 0);
    oldUmask_ = ::umask(022);
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir) oldTmpdir_ = tmpdir;
    ::setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);

    keyPath_ = root_ + "/operator/key.pem";
    certPath_ = root_ + "/operator/cert.pem";
    kv::testsupport::WriteAll(keyPath_, "-----BEGIN PRIVATE KEY-----\nkey bytes\n-----END PRIVATE KEY-----\n");
    kv::testsupport::WriteAll(certPath_, "-----BEGIN CERTIFICATE-----\ncert bytes\n-----END CERTIFICATE-----\n");
    config_.App.TLSKeyFile = keyPath_;
    config_.App.TLSCertFile = certPath_;
    config_.App.DBPassword = "Initial-Pass_1";
  }

  void TearDown() override {
    ::umask(oldUmask_);
    if (oldTmpdir_)
      ::setenv("TMPDIR", oldTmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    fs::current_path(oldCwd_);
    fs::remove_all(root_);
  }

  Status create(std::map<std::string, std::string> mapping = {{config::kArchFolder, "amd64"}}) {
    AppCreator creator(logger_, std::move(mapping), config_, crontab_);
    return creator.InitApp();
  }

  std::vector<std::string> messages() const { return logger_->messages(); }

  std::string root_;
  fs::path oldCwd_;
  mode_t oldUmask_ = 022;
  std::optional<std::string> oldTmpdir_;
  std::string keyPath_, certPath_;
  config::Config config_ = kv::testing::withRegistryPort(5000);
  FakeCrontab crontab_;
  std::shared_ptr<testing::RecordingLogger> logger_ = std::make_shared<testing::RecordingLogger>();
};

std::vector<std::string> regularFilesUnder(const std::string& dir) {
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Each needle found after the one before it.
::testing::AssertionResult containsInOrder(const std::string& text, const std::vector<std::string>& needles) {
  size_t pos = 0;
  for (const auto& needle : needles) {
    const size_t at = text.find(needle, pos);
    if (at == std::string::npos) return ::testing::AssertionFailure() << "missing (in order): " << needle;
    pos = at + needle.size();
  }
  return ::testing::AssertionSuccess();
}

TEST_F(AppCreateTest, LaysOutTreeAndModesWhateverTheUmask) {
  ::umask(007);
  ASSERT_TRUE(create());

  for (const std::string dir : {"docker/nginx/logs", "docker/app/logs"}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_EQ(kv::testsupport::ModeOf(dir), 0777u) << dir;
  }
  for (const std::string dir : {"docker", "docker/nginx", "docker/app", "docker/mysql", "docker/nginx/conf.d",
                                "docker/nginx/ssl", "scripts", "app"}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_EQ(kv::testsupport::ModeOf(dir), 0750u) << dir << ": 0755 less the umask";
  }
  std::vector<std::string> expected = kAllFiles;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(regularFilesUnder("."), expected);
  for (const auto& file : kAllFiles) {
    const unsigned want = file == "scripts/logrotate_app.sh" ? 0755u : file == "docker-compose.yml" ? 0600u : 0644u;
    EXPECT_EQ(kv::testsupport::ModeOf(file), want) << file;
  }
}

TEST_F(AppCreateTest, LogsEveryStep) {
  ASSERT_TRUE(create());
  const auto logged = messages();
  for (const std::string line : {
           "Created logs directory with 777 permission: docker/nginx/logs",
           "Created logs directory with 777 permission: docker/app/logs",
           "Created directory: docker/mysql",
           "Created directory: docker/nginx/conf.d",
           "Created directory: docker/nginx/ssl",
           "Created directory: scripts",
           "Added logrotate cron job successfully",
       }) {
    EXPECT_THAT(logged, Contains(line));
  }
  for (const auto& file : kAllFiles) EXPECT_THAT(logged, Contains("Created file: " + file));
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back(), "Application initialization completed successfully");
  for (const auto& line : logged) EXPECT_THAT(line, Not(HasSubstr("Initial-Pass_1")));
}

TEST_F(AppCreateTest, FilesHoldTheirLinesInOrder) {
  ASSERT_TRUE(create());
  struct Case {
    std::string path;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"docker/nginx/conf.d/default_80.conf",
       {"server {", "listen 80;", "server_name _;", "access_log /etc/nginx/logs/default_80_access.log main;",
        "error_log /etc/nginx/logs/default_80_error.log warn;", "location / {", "proxy_pass http://node_app;",
        "proxy_set_header Host $host;", "proxy_set_header X-Real-IP $remote_addr;"}},
      {"docker/nginx/conf.d/default_443.conf",
       {"listen 443 ssl;", "server_name _;", "ssl_certificate /etc/nginx/ssl/public.pem;",
        "ssl_certificate_key /etc/nginx/ssl/private.pem;", "ssl_session_timeout 5m;", "ssl_protocols TLSv1.2 TLSv1.3;",
        "ssl_ciphers ECDHE-RSA-AES128-GCM-SHA256:HIGH:!aNULL:!MD5:!RC4:!DHE;", "ssl_prefer_server_ciphers on;",
        "client_max_body_size 1024m;", "access_log /etc/nginx/logs/default_443_access.log main;",
        "error_log /etc/nginx/logs/default_443_error.log warn;", "location / {", "proxy_pass http://node_app;",
        "proxy_set_header Host $host;", "proxy_set_header X-Real-IP $remote_addr;"}},
      {"docker/nginx/conf.d/upstream.conf", {"upstream node_app {", "server app:8000;"}},
      {"docker/mysql/my.cnf",
       {"[client]", "default-character-set=utf8mb4", "[mysqld]", "character-set-server=utf8mb4",
        "collation-server=utf8mb4_unicode_ci", "default_authentication_plugin=mysql_native_password"}},
      {"app/Dockerfile",
       {"FROM 127.0.0.1:5000/node-base-amd64:20-alpine AS prebuilder",
        "ARG PACKAGE_NAME",
        "ARG PROJECT_NAME",
        "WORKDIR /usr/app",
        "RUN pnpm config set registry http://",
        ":8081/repository/npm-group/",
        "COPY ./${PROJECT_NAME}/ .",
        "RUN pnpm install --frozen-lockfile --prefer-offline",
        "turbo run build --filter ${PACKAGE_NAME}",
        "pnpm --filter ${PACKAGE_NAME} --prod deploy webapp",
        "FROM 127.0.0.1:5000/node-amd64:20-alpine AS prod",
        "ENV NODE_ENV=production",
        "WORKDIR /usr/app",
        "COPY --from=prebuilder /usr/app/webapp/package.json /usr/app/package.json",
        "COPY --from=prebuilder /usr/app/webapp/dist/ /usr/app/dist/",
        "COPY --from=prebuilder /usr/app/webapp/node_modules/ /usr/app/node_modules/",
        "COPY .env /usr/app/dist/.env",
        "# ",
        "EXPOSE 8000",
        R"(CMD ["sh", "-c", "node /usr/app/dist/node/index.js | tee -a /usr/app/logs/app.log 2>&1"])"}},
      {"docker-compose.yml",
       {"services:", "  app:", "      context: ./app", "      dockerfile: Dockerfile",
        "        - PACKAGE_NAME=@qorin/openapi", "        - PROJECT_NAME=project-demo",
        "    image: 127.0.0.1:5000/korvanta-app:latest", "    init: true", "      - DB_PASSWORD=\"Initial-Pass_1\"",
        "  nginx:", "    image: 127.0.0.1:5000/nginx-amd64:1.26-alpine",
        "  mysql:", "    image: 127.0.0.1:5000/mysql-amd64:8.0.37", "      MYSQL_ROOT_PASSWORD: \"Initial-Pass_1\"",
        "      MYSQL_DATABASE: qorin_account"}},
      {"k8s-deploy.yml",
       {"kind: Service", "name: vantorel-headless", "clusterIP: None", "---", "kind: Service", "name: vantorel", "---",
        "apiVersion: apps/v1", "kind: Deployment", "replicas: 1", "- name: vantorel",
        "image: 127.0.0.1:5000/node-amd64:20-alpine", "containerPort: 8000"}},
      {"scripts/logrotate_app.sh",
       {"#!/bin/bash",
        "LOG_DIR=\"/data/korvanta/docker/app/logs\"",
        "LOG_FILE=\"$LOG_DIR/app.log\"",
        "BACKUP_DIR=\"$LOG_DIR/archive\"",
        "MAX_SIZE_MB=100",
        "MAX_DAYS=30",
        "COMPRESS_DAYS=1",
        "CONTAINER_NAME=\"korvanta-app-1\"",
        "mkdir -p \"$BACKUP_DIR\"",
        "Error: Cannot create backup directory",
        "Warning: Log file $LOG_FILE does not exist",
        "du -m \"$LOG_FILE\"",
        "date +%Y-%m-%d-%H%M%S",
        "Error: Cannot copy log file",
        "chmod 644",
        "Error: Cannot clear original log file",
        "-mtime +$COMPRESS_DAYS",
        "Warning: Error compressing old logs",
        "-mtime +$MAX_DAYS",
        "Warning: Error deleting old logs",
        "Log rotation completed at $(date)"}},
  };
  for (const auto& c : cases) EXPECT_TRUE(containsInOrder(kv::testsupport::ReadAll(c.path), c.lines)) << c.path;

  EXPECT_THAT(kv::testsupport::ReadAll("docker/nginx/conf.d/default_443.conf"),
              AllOf(Not(HasSubstr("TLSv1 ")), Not(HasSubstr("TLSv1.1"))));
  EXPECT_EQ(kv::testsupport::ReadAll("app/.env"),
            "PORT=8000\nAPPID=\nAPPKEY=\nCAS_SERVICE=\nCAS_VALIDATE=\nTHIRD_APPKEY=\nTHIRD_APPSECRET=\nTHIRD_URL=\n"
            "LOCAL_URL=\nSSO_APP_ID=");
  EXPECT_EQ(kv::testsupport::ReadAll("app/.dockerignore"),
            "\n.idea\n.venv\n.vscode\n.changeset\n.husky\n*.tar\n**/dist\n**/conf\n**/public\n**/LOCAL.README.MD\n"
            "**/README.*\n**/*.db\n**/.turbo\n**/node_modules\n**/.trubo\n**/Dockerfile\n**/oDcokerfile\n"
            "**/.DS_Store\n.git\n**/tsconfig.tsbuildinfo\n**/docker-compose.yml\n**/.env.local\nDockerfile");
  const std::string npmrc = kv::testsupport::ReadAll("app/.npmrc");
  EXPECT_TRUE(npmrc.starts_with("registry=https://")) << npmrc;
  EXPECT_EQ(npmrc.find('\n'), std::string::npos) << npmrc;
}

TEST_F(AppCreateTest, TextsStartWithAnEmptyLineAndOnlyComposeEndsWithNewline) {
  ASSERT_TRUE(create());
  const std::set<std::string> noLeadingLine = {"docker/mysql/my.cnf", "app/.npmrc", "app/.env",
                                               "docker/nginx/ssl/private.pem", "docker/nginx/ssl/public.pem"};
  for (const auto& file : kAllFiles) {
    if (file.starts_with("docker/nginx/ssl/")) continue;  // the operator's bytes
    const std::string text = kv::testsupport::ReadAll(file);
    ASSERT_FALSE(text.empty()) << file;
    EXPECT_EQ(text.front() == '\n', !noLeadingLine.contains(file)) << file;
    EXPECT_EQ(text.back() == '\n', file == "docker-compose.yml") << file;
  }
}

TEST_F(AppCreateTest, ComposeFileParsesAsTheProjectItsReadersExpect) {
  ASSERT_TRUE(create());
  const YAML::Node doc = YAML::LoadFile("docker-compose.yml");
  const YAML::Node services = doc["services"];
  ASSERT_TRUE(services.IsMap());
  EXPECT_EQ(services.size(), 3u);

  const YAML::Node mysqlEnv = services["mysql"]["environment"];
  ASSERT_TRUE(mysqlEnv.IsMap());
  EXPECT_EQ(mysqlEnv["MYSQL_ROOT_PASSWORD"].as<std::string>(), "Initial-Pass_1");
  EXPECT_EQ(mysqlEnv["MYSQL_DATABASE"].as<std::string>(), "qorin_account");
  EXPECT_EQ(mysqlEnv["LANG"].as<std::string>(), "C.UTF-8");
  // The tool reaches the database on loopback; its root login is no one
  // else's to try.
  EXPECT_EQ(services["mysql"]["ports"][0].as<std::string>(), "127.0.0.1:3306:3306");
  EXPECT_EQ(services["mysql"]["healthcheck"]["retries"].as<int>(), 5);

  const YAML::Node app = services["app"];
  std::vector<std::string> env;
  for (const auto& item : app["environment"]) env.push_back(item.as<std::string>());
  EXPECT_EQ(env, (std::vector<std::string>{"NODE_ENV=development", "DB_HOST=mysql", "DB_USER=root",
                                           "DB_PASSWORD=\"Initial-Pass_1\"", "DB_NAME=qorin_account"}));
  EXPECT_EQ(app["build"]["args"][1].as<std::string>(), "PROJECT_NAME=project-demo");
  EXPECT_EQ(app["logging"]["options"]["max-file"].as<std::string>(), "10");
  // `app deploy` gates on these: the application's own health check, and
  // the database healthy before it starts.
  EXPECT_EQ(app["depends_on"]["mysql"]["condition"].as<std::string>(), "service_healthy");
  EXPECT_EQ(app["healthcheck"]["test"][0].as<std::string>(), "CMD-SHELL");

  const YAML::Node nginxCheck = services["nginx"]["healthcheck"]["test"];
  EXPECT_EQ(nginxCheck[0].as<std::string>(), "CMD-SHELL");
  EXPECT_EQ(nginxCheck[1].as<std::string>(), "wget -qO- http://localhost || exit 1");

  EXPECT_EQ(YAML::LoadAllFromFile("k8s-deploy.yml").size(), 3u);
}

TEST_F(AppCreateTest, Arm64TextsDifferOnlyInImageNames) {
  auto amd = AppTextFiles("amd64", "pw", "127.0.0.1:5000");
  auto arm = AppTextFiles("arm64", "pw", "127.0.0.1:5000");
  ASSERT_TRUE(amd && arm);
  ASSERT_EQ(amd->size(), arm->size());
  const std::set<std::string> perArch = {"app/Dockerfile", "docker-compose.yml", "k8s-deploy.yml"};
  for (size_t i = 0; i < amd->size(); ++i) {
    const auto& a = (*amd)[i];
    const auto& b = (*arm)[i];
    ASSERT_EQ(a.path, b.path);
    EXPECT_EQ(a.text != b.text, perArch.contains(a.path)) << a.path;
    std::string back = b.text;
    for (size_t at; (at = back.find("-arm64:")) != std::string::npos;) back.replace(at, 7, "-amd64:");
    EXPECT_EQ(back, a.text) << a.path;
    EXPECT_EQ(b.text.find("amd64"), std::string::npos) << b.path;
  }

  ASSERT_TRUE(create({{config::kArchFolder, "arm64"}}));
  EXPECT_THAT(kv::testsupport::ReadAll("docker-compose.yml"), AllOf(HasSubstr("127.0.0.1:5000/nginx-arm64:1.26-alpine"),
                                                                    HasSubstr("127.0.0.1:5000/mysql-arm64:8.0.37")));
}

TEST_F(AppCreateTest, UnsupportedArchitectureFailsBeforeAnyFile) {
  struct Case {
    std::map<std::string, std::string> mapping;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{config::kArchFolder, "riscv64"}}, "unsupported architecture: riscv64"},
      // No entry: the folder name is used as it is, and it is no image architecture.
      {{}, std::string("unsupported architecture: ") + config::kArchFolder},
  };
  for (const auto& c : cases) {
    auto s = create(c.mapping);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.message);
    for (const auto& file : kAllFiles) EXPECT_FALSE(fs::exists(file)) << file;
  }
}

TEST_F(AppCreateTest, SecondRunSkipsEveryFileAndKeepsEdits) {
  ASSERT_TRUE(create());
  kv::testsupport::WriteAll("docker-compose.yml", "services: {}  # edited by app init\n");
  kv::testsupport::WriteAll("docker/nginx/ssl/private.pem", "rotated key\n");
  logger_ = std::make_shared<testing::RecordingLogger>();

  ASSERT_TRUE(create());
  const auto logged = messages();
  for (const auto& file : kAllFiles) EXPECT_THAT(logged, Contains("File already exists, skipping: " + file));
  EXPECT_THAT(logged, Contains("Logrotate cron job already exists"));
  EXPECT_THAT(logged, Not(Contains(HasSubstr("Created file:"))));
  EXPECT_EQ(kv::testsupport::ReadAll("docker-compose.yml"), "services: {}  # edited by app init\n");
  EXPECT_EQ(kv::testsupport::ReadAll("docker/nginx/ssl/private.pem"), "rotated key\n");
  EXPECT_EQ(crontab_.installs(), 1);
}

TEST_F(AppCreateTest, DeletedFileIsRecreatedAlone) {
  ASSERT_TRUE(create());
  const std::string original = kv::testsupport::ReadAll("docker/nginx/conf.d/upstream.conf");
  kv::testsupport::WriteAll("docker/nginx/conf.d/default_80.conf", "edited\n");
  fs::remove("docker/nginx/conf.d/upstream.conf");
  logger_ = std::make_shared<testing::RecordingLogger>();

  ASSERT_TRUE(create());
  EXPECT_EQ(kv::testsupport::ReadAll("docker/nginx/conf.d/upstream.conf"), original);
  EXPECT_EQ(kv::testsupport::ReadAll("docker/nginx/conf.d/default_80.conf"), "edited\n");
  std::vector<std::string> created;
  for (const auto& line : messages()) {
    if (line.starts_with("Created file: ")) created.push_back(line);
  }
  EXPECT_EQ(created, std::vector<std::string>{"Created file: docker/nginx/conf.d/upstream.conf"});
}

TEST_F(AppCreateTest, ExistingScriptIsStillMadeExecutable) {
  // Run outside the production home: the mode change concerns the script of
  // this tree, and its text is the operator's.
  fs::create_directories("scripts");
  kv::testsupport::WriteAll("scripts/logrotate_app.sh", "# local rotation\n");
  ASSERT_EQ(::chmod("scripts/logrotate_app.sh", 0600), 0);
  ASSERT_TRUE(create());
  EXPECT_EQ(kv::testsupport::ModeOf("scripts/logrotate_app.sh"), 0755u);
  EXPECT_EQ(kv::testsupport::ReadAll("scripts/logrotate_app.sh"), "# local rotation\n");
}

TEST_F(AppCreateTest, CronLineJoinsTheTableOnce) {
  struct Case {
    std::string name;
    std::optional<std::string> before;
    std::string after;
  };
  const std::string line = std::string(kCronLine) + "\n";
  const std::vector<Case> cases = {
      {"no crontab", std::nullopt, line},
      {"empty table", "", line},
      {"other jobs", "MAILTO=ops\n30 2 * * * /usr/bin/backup\n", "MAILTO=ops\n30 2 * * * /usr/bin/backup\n" + line},
      {"last line without newline", "30 2 * * * /usr/bin/backup", "30 2 * * * /usr/bin/backup\n" + line},
      {"already there with more text", "#" + std::string(kCronLine) + " >/dev/null\n",
       "#" + std::string(kCronLine) + " >/dev/null\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("docker");
    crontab_ = FakeCrontab();
    crontab_.table = c.before;
    ASSERT_TRUE(create());
    ASSERT_TRUE(create()) << "second run";
    EXPECT_EQ(crontab_.table, c.after);
    EXPECT_LE(crontab_.installs(), 1);
    EXPECT_TRUE(fs::is_empty(root_ + "/tmp")) << "temporary crontab file left behind";
  }
}

TEST_F(AppCreateTest, UnreadableCrontabIsNeverOverwritten) {
  struct Case {
    std::string name;
    std::optional<utils::ProcessResult> failure;  // nullopt: crontab is not installed
    std::string message;
  };
  utils::ProcessResult killed;
  killed.termSignal = SIGKILL;
  const std::vector<Case> cases = {
      {"spool unreadable", exited(1, "crontab: cannot chdir(/var/spool/cron/crontabs): Permission denied\n"),
       "failed to setup cron job: failed to check crontab: exit status 1: crontab: cannot "
       "chdir(/var/spool/cron/crontabs): Permission denied"},
      {"other exit status", exited(2, ""), "failed to setup cron job: failed to check crontab: exit status 2"},
      {"killed", killed, "failed to setup cron job: failed to check crontab: signal: Killed"},
      {"not installed", std::nullopt,
       "failed to setup cron job: failed to check crontab: exec: \"crontab\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    crontab_ = FakeCrontab();
    crontab_.table = "30 2 * * * /usr/bin/backup\n";
    crontab_.listFailure = c.failure;
    crontab_.missing = !c.failure;
    auto s = create();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.message);
    EXPECT_EQ(crontab_.installs(), 0);
    EXPECT_EQ(crontab_.table, "30 2 * * * /usr/bin/backup\n");
    EXPECT_FALSE(fs::exists("docker")) << "nothing is created after a cron failure";
  }
}

TEST_F(AppCreateTest, FailedCrontabInstallIsReported) {
  crontab_.installFailure = exited(1, "crontab: installing new crontab failed\n");
  auto s = create();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "failed to setup cron job: failed to install new crontab: exit status 1: crontab: installing new "
            "crontab failed");
  EXPECT_TRUE(fs::is_empty(root_ + "/tmp"));
}

TEST_F(AppCreateTest, TLSFilesAreTheOperatorsBytes) {
  ASSERT_TRUE(create());
  EXPECT_EQ(kv::testsupport::ReadAll("docker/nginx/ssl/private.pem"), kv::testsupport::ReadAll(keyPath_));
  EXPECT_EQ(kv::testsupport::ReadAll("docker/nginx/ssl/public.pem"), kv::testsupport::ReadAll(certPath_));
  for (const auto& line : messages()) EXPECT_THAT(line, Not(HasSubstr("key bytes")));
}

TEST_F(AppCreateTest, MissingTLSSettingWarnsOnTerminalAndSkipsOnlyThatFile) {
  struct Case {
    std::string name;
    std::string key, cert;
    std::string skipped, written, warning;
  };
  const std::vector<Case> cases = {
      {"empty key setting", "", "cert", "docker/nginx/ssl/private.pem", "docker/nginx/ssl/public.pem",
       "tls_key_file is empty"},
      {"unreadable certificate", "key", "/nonexistent/cert.pem", "docker/nginx/ssl/public.pem",
       "docker/nginx/ssl/private.pem", "cannot read tls_cert_file (/nonexistent/cert.pem)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("docker/nginx/ssl");
    config_.App.TLSKeyFile = c.key == "key" ? keyPath_ : c.key;
    config_.App.TLSCertFile = c.cert == "cert" ? certPath_ : c.cert;
    ::testing::internal::CaptureStderr();
    auto s = create();
    const std::string terminal = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_FALSE(fs::exists(c.skipped));
    EXPECT_TRUE(fs::exists(c.written));
    EXPECT_THAT(terminal, AllOf(HasSubstr("Warning: "), HasSubstr(c.warning), HasSubstr(c.skipped)));
    const auto lines = logger_->lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
      return l.level == logger::Level::Warn && l.msg.find(c.warning) != std::string::npos;
    }));
  }

  // Once the setting is filled in, the next run writes the file.
  config_.App.TLSKeyFile = keyPath_;
  config_.App.TLSCertFile = certPath_;
  ASSERT_TRUE(create());
  EXPECT_EQ(kv::testsupport::ReadAll("docker/nginx/ssl/public.pem"), kv::testsupport::ReadAll(certPath_));
}

TEST_F(AppCreateTest, PasswordThatWouldBreakComposeFileIsRefused) {
  for (const std::string bad : {"with\"quote", "back\\slash", "new\nline", "dollar$HOME", "key: value", "a #b"}) {
    SCOPED_TRACE(bad);
    config_.App.DBPassword = bad;
    auto s = create();
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), HasSubstr("db_password"));
    EXPECT_THAT(s.error().message(), Not(HasSubstr(bad)));
    for (const auto& file : kAllFiles) EXPECT_FALSE(fs::exists(file)) << file;
  }

  // Kept passwords are not read again once the project file exists.
  kv::testsupport::WriteAll("docker-compose.yml", "services: {}\n");
  ASSERT_TRUE(create());
  EXPECT_TRUE(fs::exists("app/Dockerfile"));
}

}  // namespace
}  // namespace kv::core

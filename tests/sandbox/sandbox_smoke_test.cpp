// The sandbox harness, proven on the real programs: inside it, an engine and
// a registry started through the systemctl stand-in from files shaped like
// the ones the installers write, a push, a compose project with a health
// check and a published port, the package-manager recorders and the test
// support servers. From the host, a whole such run must leave the host's
// files, crontabs, ports and cgroups as they were.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pkg/utils/process.hpp"
#include "tests/support/sandbox_guard.hpp"
#include "tests/support/servers.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = kv::testsupport;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

// The port the compose project publishes; unusual so that the host check
// does not confuse it with anything else.
constexpr int kWebPort = 18080;
const char* const kProbe = "kv-sandbox-probe";

void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Ran {
  int code = -1;
  std::string out;
};

Ran run(const std::string& program, const std::vector<std::string>& args, const std::string& workDir = "",
        const std::string& input = "") {
  kv::utils::Command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.workDir = workDir;
  if (!input.empty()) {
    cmd.stdinMode = kv::utils::Input::Text;
    cmd.stdinText = input;
  }
  cmd.stdoutMode = kv::utils::Output::Capture;
  cmd.stderrMode = kv::utils::Output::Merge;
  auto r = kv::utils::DefaultRunner().Run(cmd);
  if (!r) return {-1, r.error().message()};
  return {r->termSignal ? 128 + r->termSignal : r->exitCode, r->out};
}

// The engine settings and units as the installers generate them.
const char* const kDaemonJson = R"({
    "exec-opts": [
        "native.cgroupdriver=systemd"
    ],
    "max-concurrent-downloads": 10,
    "max-concurrent-uploads": 5,
    "log-driver": "json-file",
    "storage-driver": "overlay2",
    "data-root": "/data/docker",
    "registry-mirrors": [
        "https://mirror.registry.example.com"
    ],
    "insecure-registries": [
        "127.0.0.1:5000"
    ],
    "log-opts": {
        "max-file": "2",
        "max-size": "300m"
    },
    "live-restore": true
})";

const char* const kDockerUnit = R"([Unit]
Description=Docker Application Container Engine
Documentation=https://docs.docker.com
After=network-online.target firewalld.service
Wants=network-online.target

[Service]
Type=notify
ExecStart=/usr/local/bin/dockerd
ExecReload=/bin/kill -s HUP $MAINPID
LimitNOFILE=infinity
LimitNPROC=infinity
LimitCORE=infinity
TimeoutStartSec=0
Delegate=yes
KillMode=process
Restart=on-failure
StartLimitBurst=3
StartLimitInterval=60s

[Install]
WantedBy=multi-user.target
)";

const char* const kRegistryConfig = R"(version: "0.1"
log:
    fields:
        service: registry
storage:
    filesystem:
        rootdirectory: /data/docker-registry
    cache:
        blobdescriptor: inmemory
    delete:
        enabled: true
http:
    addr: :5000
    headers:
        X-Content-Type-Options:
            - nosniff
health:
    storagedriver:
        enabled: true
        interval: 10s
        threshold: 3
)";

const char* const kRegistryUnit = R"([Unit]
Description=Docker Registry Service
After=docker.service
Requires=docker.service

[Service]
Type=simple
ExecStart=/usr/local/bin/registry serve /etc/docker/registry/config.yml
Restart=always
RestartSec=5
User=root
Group=root

[Install]
WantedBy=multi-user.target
)";

class SandboxSmoke : public ::testing::Test {
 protected:
  void SetUp() override { KV_REQUIRE_SANDBOX(); }
};

const char* const kHiddenTools[] = {"docker", "dockerd", "docker-compose", "jq", "registry", "docker-registry"};

// Runs first: before anything is installed, the host's tools are hidden and
// the install folders are empty.
TEST_F(SandboxSmoke, HostToolsAreHiddenAndFoldersEmpty) {
  for (const char* tool : kHiddenTools) {
    EXPECT_EQ(kv::utils::LookPath(tool), "") << tool;
  }
  // So are the distribution packages that ship them: no dpkg file list names
  // one of the tools, and the status database has no stanza of them.
  std::set<std::string> toolPaths;
  for (const char* tool : kHiddenTools)
    for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) toolPaths.insert(dir + std::string(tool));
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/var/lib/dpkg/info", ec)) {
    if (entry.path().extension() != ".list") continue;
    std::ifstream list(entry.path());
    for (std::string line; std::getline(list, line);)
      EXPECT_EQ(toolPaths.count(line), 0u) << entry.path() << " lists " << line;
  }
  const std::string status = "\n" + readFile("/var/lib/dpkg/status");
  for (const char* package : {"docker.io", "docker-registry", "docker-compose", "jq"})
    EXPECT_THAT(status, ::testing::Not(HasSubstr("\nPackage: " + std::string(package) + "\n"))) << package;
  // The project's own folders are bound in; a checkout under /tmp shows up
  // there, and nothing else may.
  const std::vector<std::string> project = {ts::SourceDir(), ts::BuildDir(), ts::BundleDir()};
  auto holdsProject = [&](const fs::path& entry) {
    for (const auto& p : project) {
      if (p == entry.string() || p.rfind(entry.string() + "/", 0) == 0) return true;
    }
    return false;
  };
  for (const char* dir : {"/usr/local/bin", "/data", "/tmp"}) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      EXPECT_TRUE(holdsProject(entry.path())) << entry.path() << " in " << dir;
    }
  }
  EXPECT_EQ(kv::utils::LookPath("systemctl"), "/usr/lib/kv-sandbox/bin/systemctl");
  EXPECT_EQ(kv::utils::LookPath("apt-get"), "/usr/lib/kv-sandbox/bin/apt-get");
}

TEST_F(SandboxSmoke, RecordersLogEveryCallAndExitAsTold) {
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    std::string exitFile;  // content of <tool>.exit, "" for none
    int wantCode;
  };
  const std::vector<Case> cases = {
      {"apt-get", {"install", "-y", "git"}, "", 0},
      {"apt", {"remove", "git"}, "", 0},
      {"dnf", {"install", "-y", "git"}, "100", 100},
      {"yum", {"remove", "-y", "git"}, "", 0},
      {"pacman", {"-S", "--noconfirm", "git"}, "1", 1},
      {"rpm", {"-q", "git"}, "", 0},
      {"dpkg", {"-s", "git"}, "3", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const std::string base = "/run/kv-recorder/" + c.tool;
    fs::remove(base + ".log");
    fs::remove(base + ".exit");
    if (!c.exitFile.empty()) writeFile(base + ".exit", c.exitFile + "\n");
    Ran first = run(c.tool, c.args);
    Ran second = run(c.tool, {"--version"});
    EXPECT_EQ(first.code, c.wantCode);
    EXPECT_EQ(second.code, c.wantCode);
    std::string joined;
    for (const auto& a : c.args) joined += (joined.empty() ? "" : " ") + a;
    EXPECT_EQ(readFile(base + ".log"), joined + "\n--version\n");
    fs::remove(base + ".exit");
  }
}

TEST_F(SandboxSmoke, EngineRegistryPushAndComposeProject) {
  // The engine, installed the way the installer does it.
  auto bin = ts::TempDir::Create("kv-smoke-bin");
  ASSERT_TRUE(bin) << bin.error().message();
  auto docker = ts::ExtractBundleBinaries(bin->path());
  ASSERT_TRUE(docker) << docker.error().message();
  for (const auto& entry : fs::directory_iterator(*docker)) {
    fs::copy_file(entry.path(), "/usr/local/bin/" + entry.path().filename().string(),
                  fs::copy_options::overwrite_existing);
  }
  writeFile("/etc/docker/daemon.json", kDaemonJson);
  writeFile("/etc/systemd/system/docker.service", kDockerUnit);

  Ran reload = run("systemctl", {"daemon-reload"});
  ASSERT_EQ(reload.code, 0) << reload.out;
  Ran enable = run("systemctl", {"enable", "docker", "--now"});
  ASSERT_EQ(enable.code, 0) << enable.out;
  EXPECT_EQ(run("systemctl", {"is-active", "docker"}).out, "active\n");
  EXPECT_EQ(run("systemctl", {"is-enabled", "docker"}).out, "enabled\n");

  Ran info = run("docker", {"info", "--format", "{{.CgroupDriver}} {{.DockerRootDir}}"});
  ASSERT_EQ(info.code, 0) << info.out;
  EXPECT_EQ(info.out, "cgroupfs /data/docker\n");
  // The generated file itself is left as it was written.
  EXPECT_EQ(readFile("/etc/docker/daemon.json"), kDaemonJson);

  Ran load = run("docker", {"load", "-i", ts::BundleImage("nginx#1.26-alpine")});
  ASSERT_EQ(load.code, 0) << load.out;
  EXPECT_THAT(load.out, HasSubstr("Loaded image: nginxinc/nginx-unprivileged:1.26-alpine"));

  // The registry, as its installer writes it.
  fs::copy_file(ts::BundleArchDir() + "/registry", "/usr/local/bin/registry", fs::copy_options::overwrite_existing);
  fs::permissions("/usr/local/bin/registry", fs::perms(0755));
  writeFile("/etc/docker/registry/config.yml", kRegistryConfig);
  writeFile("/etc/systemd/system/registry.service", kRegistryUnit);
  Ran reg = run("systemctl", {"enable", "registry", "--now"});
  ASSERT_EQ(reg.code, 0) << reg.out;
  EXPECT_EQ(ts::HttpGet("http://127.0.0.1:5000/v2/").status, 200);

  const std::string local = "127.0.0.1:5000/nginx:1.26-alpine";
  ASSERT_EQ(run("docker", {"tag", "nginxinc/nginx-unprivileged:1.26-alpine", local}).code, 0);
  Ran push = run("docker", {"push", local});
  ASSERT_EQ(push.code, 0) << push.out;
  auto tags = ts::HttpGet("http://127.0.0.1:5000/v2/nginx/tags/list");
  EXPECT_EQ(tags.status, 200);
  EXPECT_THAT(tags.body, HasSubstr("\"1.26-alpine\""));

  // A compose project from the pushed image, with a health check and a
  // published port.
  fs::copy_file(ts::BundleArchDir() + "/docker-compose", "/usr/local/bin/docker-compose",
                fs::copy_options::overwrite_existing);
  fs::permissions("/usr/local/bin/docker-compose", fs::perms(0755));
  const std::string project = "/tmp/smoke-project";
  writeFile(project + "/docker-compose.yml",
            "version: \"3\"\n"
            "services:\n"
            "  web:\n"
            "    image: " +
                local +
                "\n"
                "    ports:\n"
                "      - \"" +
                std::to_string(kWebPort) +
                ":80\"\n"
                "    healthcheck:\n"
                "      test: [\"CMD-SHELL\", \"wget -qO- http://localhost || exit 1\"]\n"
                "      interval: 1s\n"
                "      timeout: 3s\n"
                "      retries: 30\n");
  Ran up = run("docker-compose", {"up", "-d"}, project);
  ASSERT_EQ(up.code, 0) << up.out;
  Ran id = run("docker-compose", {"ps", "-q", "web"}, project);
  ASSERT_EQ(id.code, 0) << id.out;
  std::string container = id.out.substr(0, id.out.find('\n'));
  ASSERT_FALSE(container.empty());
  std::string health;
  ts::WaitUntil(
      [&] {
        health = run("docker", {"inspect", "-f", "{{.State.Health.Status}}", container}).out;
        return health == "healthy\n";
      },
      60s, 250ms);
  EXPECT_EQ(health, "healthy\n");
  auto page = ts::HttpGet("http://127.0.0.1:" + std::to_string(kWebPort) + "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("korvanta test page"));
  Ran down = run("docker-compose", {"down"}, project);
  EXPECT_EQ(down.code, 0) << down.out;

  // Markers the host check looks for afterwards.
  writeFile(std::string("/etc/") + kProbe, "x");
  writeFile(std::string("/usr/local/bin/") + kProbe, "x");
  writeFile(std::string("/data/") + kProbe, "x");
  writeFile(std::string("/root/") + kProbe, "x");
  Ran cron = run("crontab", {"-"}, "", std::string("* * * * * true # ") + kProbe + "\n");
  EXPECT_EQ(cron.code, 0) << cron.out;

  ASSERT_EQ(run("systemctl", {"stop", "registry"}).code, 0);
  ASSERT_EQ(run("systemctl", {"stop", "docker"}).code, 0);
  EXPECT_EQ(run("systemctl", {"is-active", "docker"}).out, "inactive\n");
  EXPECT_EQ(ts::HttpGet("http://127.0.0.1:5000/v2/").status, 0);
  Ran disable = run("systemctl", {"disable", "docker"});
  EXPECT_EQ(disable.code, 0);
  EXPECT_EQ(run("systemctl", {"is-enabled", "docker"}).out, "disabled\n");
  EXPECT_THAT(readFile("/run/kv-recorder/systemctl.log"), HasSubstr("enable docker --now\n"));
}

TEST_F(SandboxSmoke, SystemctlReportsAServiceThatCannotStart) {
  writeFile("/etc/systemd/system/broken.service", "[Service]\nExecStart=/bin/false\n");
  Ran start = run("systemctl", {"start", "broken"});
  EXPECT_NE(start.code, 0);
  EXPECT_THAT(start.out, HasSubstr("broken.service"));
  EXPECT_EQ(run("systemctl", {"is-active", "broken"}).out, "inactive\n");
  Ran missing = run("systemctl", {"start", "no-such-unit"});
  EXPECT_NE(missing.code, 0);
  EXPECT_THAT(missing.out, HasSubstr("not found"));
}

TEST_F(SandboxSmoke, SupportServersAnswer) {
  auto engine = ts::Dockerd::Start();
  ASSERT_TRUE(engine) << engine.error().message();
  ASSERT_TRUE(ts::LoadBundleImages({"node#20-alpine"}));
  EXPECT_EQ(run("docker", {"image", "inspect", "node:20-alpine"}).code, 0);

  auto registry = ts::Registry::Start({.user = "smoke", .password = "s3cret pass'word"});
  ASSERT_TRUE(registry) << registry.error().message();
  const std::string v2 = "http://" + (*registry)->address() + "/v2/";
  EXPECT_EQ(ts::HttpGet(v2).status, 401);
  EXPECT_EQ(ts::HttpGet(v2, "smoke", "wrong").status, 401);
  EXPECT_EQ(ts::HttpGet(v2, "smoke", "s3cret pass'word").status, 200);
  Ran login = run("docker", {"login", "--username=smoke", "--password-stdin", (*registry)->address()}, "",
                  "s3cret pass'word\n");
  ASSERT_EQ(login.code, 0) << login.out;
  const std::string ref = (*registry)->address() + "/ns/node-amd64:20-alpine";
  ASSERT_EQ(run("docker", {"tag", "node:20-alpine", ref}).code, 0);
  Ran push = run("docker", {"push", ref});
  ASSERT_EQ(push.code, 0) << push.out;
  auto tags = (*registry)->Tags("ns/node-amd64");
  ASSERT_TRUE(tags) << tags.error().message();
  EXPECT_THAT(*tags, Contains("20-alpine"));

  auto db = ts::MariaDB::Start({.rootPassword = "root pa\"ss'", .database = "smoke_db"});
  ASSERT_TRUE(db) << db.error().message();
  auto user = (*db)->Query("SELECT CURRENT_USER()");
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(*user, "root@localhost\n");
  auto dbs = (*db)->Query("SHOW DATABASES LIKE 'smoke_db'");
  ASSERT_TRUE(dbs) << dbs.error().message();
  EXPECT_EQ(*dbs, "smoke_db\n");

  // Over TCP the password is required and checked.
  auto cnf = ts::TempDir::Create("kv-smoke-cnf");
  ASSERT_TRUE(cnf);
  const std::string port = std::to_string((*db)->port());
  writeFile(*cnf / "good.cnf", "[client]\nuser=root\npassword=\"root pa\\\"ss'\"\n");
  writeFile(*cnf / "bad.cnf", "[client]\nuser=root\npassword=nope\n");
  Ran good = run("mariadb", {"--defaults-file=" + (*cnf / "good.cnf"), "-h127.0.0.1", "-P" + port, "-N", "-e",
                             "SELECT CURRENT_USER()"});
  EXPECT_EQ(good.code, 0) << good.out;
  EXPECT_EQ(good.out, "root@%\n");
  Ran bad = run("mariadb", {"--defaults-file=" + (*cnf / "bad.cnf"), "-h127.0.0.1", "-P" + port, "-e", "SELECT 1"});
  EXPECT_NE(bad.code, 0);
  EXPECT_THAT(bad.out, HasSubstr("Access denied"));

  EXPECT_TRUE((*engine)->Stop());
  EXPECT_EQ(ts::HttpGet("http://localhost/_ping", "", "", "/run/docker.sock").status, 0);
}

// ---------------------------------------------------------------------------
// From the host.

struct HostState {
  std::map<std::string, std::string> files;  // path -> "size mtime" or "absent"
  std::set<std::string> listening;           // "port" of selected ports in LISTEN
  bool cgroupLeft = false;

  bool operator==(const HostState&) const = default;
};

std::string describe(const std::string& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) return "absent";
  std::string kind = fs::is_directory(st) ? "dir" : "file";
  auto size = fs::is_regular_file(st) ? fs::file_size(path, ec) : 0;
  auto mtime = fs::last_write_time(path, ec).time_since_epoch().count();
  return kind + " " + std::to_string(size) + " " + std::to_string(mtime);
}

void addTree(HostState& s, const std::string& dir) {
  s.files[dir] = describe(dir);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) s.files[e.path().string()] = describe(e.path().string());
}

std::set<std::string> listeningOn(const std::set<int>& ports) {
  std::set<std::string> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string slot, local, remote, state;
      ls >> slot >> local >> remote >> state;
      if (state != "0A") continue;
      int port = std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16);
      if (ports.count(port)) found.insert(std::to_string(port));
    }
  }
  return found;
}

HostState snapshot(const std::string& sandboxId) {
  HostState s;
  addTree(s, "/usr/local/bin");
  // The package database and the packages' files, which the sandbox hides
  // in its copy-on-write root only.
  addTree(s, "/var/lib/dpkg/info");
  for (const char* p : {"/var/lib/dpkg/status", "/usr/bin/docker", "/usr/sbin/dockerd", "/usr/bin/docker-compose",
                        "/usr/bin/docker-registry", "/usr/bin/jq", "/etc/docker/registry/config.yml"}) {
    s.files[p] = describe(p);
  }
  addTree(s, "/var/spool/cron/crontabs");
  addTree(s, "/etc/docker");
  addTree(s, "/root/.docker");
  for (const char* p : {"/data", "/etc/systemd/system/docker.service", "/etc/systemd/system/registry.service",
                        "/etc/systemd/system/broken.service", "/etc/profile"}) {
    s.files[p] = describe(p);
  }
  for (const std::string dir : {"/etc/", "/usr/local/bin/", "/data/", "/root/"}) {
    s.files[dir + kProbe] = describe(dir + kProbe);
  }
  s.listening = listeningOn({5000, kWebPort});
  // The sandbox's cgroup folder sits below its starter's cgroup, at a depth
  // that differs between hierarchies.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator("/sys/fs/cgroup", fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it.depth() > 6 || !it->is_directory(ec)) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->path().filename() == sandboxId) s.cgroupLeft = true;
  }
  return s;
}

TEST(SandboxHost, RunLeavesHostUntouched) {
  if (ts::InSandbox()) GTEST_SKIP() << "runs on the host";
  if (::geteuid() != 0) GTEST_SKIP() << "the sandbox needs root";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string id = "kv-sandbox-hostcheck-" + std::to_string(::getpid());

  HostState before = snapshot(id);
  kv::utils::Command cmd;
  cmd.program = "bash";
  cmd.args = {ts::SourceDir() + "/tests/sandbox/run.sh", self, "--gtest_filter=SandboxSmoke.*"};
  cmd.stdoutMode = kv::utils::Output::Capture;
  cmd.stderrMode = kv::utils::Output::Merge;
  cmd.extraEnv = {{"KV_SANDBOX_ID", id}};
  auto result = kv::utils::DefaultRunner().Run(cmd);
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_TRUE(result->Ok()) << result->StatusText() << "\n" << result->out;
  EXPECT_THAT(result->out, HasSubstr("[  PASSED  ]"));
  EXPECT_THAT(result->out, ::testing::Not(HasSubstr("SKIPPED")));

  HostState after = snapshot(id);
  for (const auto& [path, was] : before.files) EXPECT_EQ(after.files.at(path), was) << path;
  EXPECT_EQ(after.listening, before.listening);
  EXPECT_FALSE(after.cgroupLeft) << "cgroup " << id << " left behind";
  EXPECT_EQ(before.files.at(std::string("/etc/") + kProbe), "absent");
}

TEST(SandboxHost, StartedFromRootOrTmpTheHostStaysPrivate) {
  if (ts::InSandbox()) GTEST_SKIP() << "runs on the host";
  if (::geteuid() != 0) GTEST_SKIP() << "the sandbox needs root";
  const std::string probe = std::string(kProbe) + "-" + std::to_string(::getpid());
  struct Case {
    std::string workDir;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"/", "/" + probe},
      {"/tmp", "/tmp/" + probe},
      {"/tmp", "/usr/bin/" + probe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workDir + " -> " + c.target);
    kv::utils::Command cmd;
    cmd.program = "bash";
    cmd.args = {ts::SourceDir() + "/tests/sandbox/run.sh", "/bin/sh", "-c", "echo x > " + c.target};
    cmd.workDir = c.workDir;
    cmd.stdoutMode = kv::utils::Output::Capture;
    cmd.stderrMode = kv::utils::Output::Merge;
    auto result = kv::utils::DefaultRunner().Run(cmd);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(result->Ok()) << result->out;
    EXPECT_FALSE(fs::exists(c.target));
    std::error_code ec;
    fs::remove(c.target, ec);
  }
}

}  // namespace

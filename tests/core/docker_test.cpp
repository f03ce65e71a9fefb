/*
 * Follows the Docker engine from its archive to a running service and back. Archive extraction,
 * the generated daemon.json and unit text, the client's environment and some helpers are tested as
 * plain functions. DockerManager then runs with a scripted runner and a private search path, where
 * installs end early and service commands are only recorded. The sandbox tests at the end write to
 * the system paths: one full life cycle with a live engine, and upgrades over small text files
 * standing for the old engine, which a failed upgrade must bring back.
 */
#include "internal/core/docker.hpp"
#include "internal/core/program.hpp"
#include "internal/pkg/utils/temp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "tests/fixtures/installers/installer_test_util.hpp"
#include "tests/fixtures/installers/sandbox_fixture.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/scripted_runner.hpp"

namespace kv::core {
namespace {

using installers_test::currentUmask;
using installers_test::exists;
using installers_test::modeOf;
using installers_test::readFile;
using installers_test::ScopedCwd;
using installers_test::ScopedEnv;
using installers_test::TarEntry;
using installers_test::TempDir;
using installers_test::writeFile;
using installers_test::writeTarGz;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Kind = TarEntry::Kind;

// ------------------------------------------------------------ extractTarGz

TEST(ExtractTarGzTest, WritesFoldersAndFilesWithoutTheEntryModes) {
  // The modes in this archive differ on purpose from those expected after extraction: a folder
  // with 0700, a file with the setuid bit, and an empty file whose name starts with "./".
  TempDir tmp;
  const std::string archive = tmp / "engine.tgz";
  writeTarGz(archive, {
                          {.kind = Kind::Dir, .name = "docker/", .perm = 0700},
                          {.kind = Kind::File, .name = "docker/dockerd", .content = "engine", .perm = 04755},
                          {.kind = Kind::File, .name = "./docker/ctr", .content = "", .perm = 0755},
                      });
  const std::string dest = tmp / "out";
  ASSERT_EQ(::mkdir(dest.c_str(), 0700), 0);

  ASSERT_TRUE(extractTarGz(archive, dest)) << "extraction failed";
  // The archive says 0700 and the folder still gets 0755 less the umask. With a umask of 022 that
  // is 0755, and with 077 it is 0700.
  EXPECT_EQ(modeOf(dest + "/docker"), static_cast<int>(0755 & ~currentUmask()));
  EXPECT_EQ(readFile(dest + "/docker/dockerd"), "engine");
  // No setuid, no execute bit from the archive: 0666 less the umask.
  EXPECT_EQ(modeOf(dest + "/docker/dockerd"), static_cast<int>(0666 & ~currentUmask()));
  // The leading "./" is dropped when paths are joined, so the entry lands beside dockerd, and a
  // file without content is still created.
  EXPECT_TRUE(exists(dest + "/docker/ctr"));
}

// Each case is an archive of its own; `outside` is where a careless reader
// would have written, relative to the test folder (never below `out`).
struct HostileCase {
  // Also becomes the name of the test case, so it may hold only letters, digits and underscores.
  const char* label;
  std::vector<TarEntry> entries;  // "@" in a name or link stands for the test folder
  const char* error;              // substring of the error, or "" for success
  // Paths that must not exist afterwards. They are checked whether the extraction succeeds or
  // fails.
  std::vector<const char*> outside;
  std::vector<const char*> inside;  // must exist below out/
  // Entries that are left out without an error, such as links and devices. "@" is not replaced in
  // this list.
  std::vector<const char*> absentInside;
};

// GoogleTest finds this function by the argument's type and uses it in failure output, in place of
// a dump of the object's bytes.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.label; }

// One archive per parameter, each extracted in a new temporary folder, so no case sees files of
// another.
class ExtractTarGzHostileTest : public ::testing::TestWithParam<HostileCase> {};

// Replaces each "@" with the root. The search starts again from the front after every replacement,
// so the root must not contain an "@" itself.
std::string expand(std::string s, const std::string& root) {
  for (auto pos = s.find('@'); pos != std::string::npos; pos = s.find('@')) s.replace(pos, 1, root);
  return s;
}

TEST_P(ExtractTarGzHostileTest, NothingIsWrittenOutsideTheFolder) {
  const HostileCase& c = GetParam();
  TempDir tmp;
  // The folder lies next to "out", so "docker/../../outside/victim" extracted below "out" would
  // hit the file written here. That is why its text is compared at the end.
  ASSERT_EQ(::mkdir((tmp / "outside").c_str(), 0755), 0);
  writeFile(tmp / "outside/victim", "original");
  const std::string dest = tmp / "out";
  ASSERT_EQ(::mkdir(dest.c_str(), 0700), 0);

  // The parameter is constant and shared, so the names are filled in on a copy.
  std::vector<TarEntry> entries = c.entries;
  for (auto& e : entries) {
    e.name = expand(e.name, tmp.path());
    e.link = expand(e.link, tmp.path());
  }
  writeTarGz(tmp / "a.tgz", entries);

  // An empty error text means the extraction has to succeed, which is the rule for entries that
  // are skipped. Otherwise it has to fail with a message that holds the text.
  auto result = extractTarGz(tmp / "a.tgz", dest);
  if (std::string(c.error).empty()) {
    EXPECT_TRUE(result) << result.error().message();
  } else {
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message(), HasSubstr(expand(c.error, tmp.path())));
  }
  // Checked on both outcomes, since an extraction that reports an error could still have written
  // through a link before it stopped.
  EXPECT_EQ(readFile(tmp / "outside/victim"), "original");
  for (const char* rel : c.outside) EXPECT_FALSE(exists(tmp / rel)) << rel;
  // For an absolute entry the whole path is repeated below the folder. With the root /tmp/t, the
  // file is looked for at /tmp/t/out//tmp/t/outside/abs-file, where the double slash counts as
  // one.
  for (const char* rel : c.inside) EXPECT_TRUE(exists(dest + "/" + expand(rel, tmp.path()))) << rel;
  for (const char* rel : c.absentInside) EXPECT_FALSE(exists(dest + "/" + rel)) << rel;
}

INSTANTIATE_TEST_SUITE_P(
    Entries, ExtractTarGzHostileTest,
    ::testing::Values(HostileCase{"dotdot",
                                  {{.kind = Kind::File, .name = "../escape", .content = "x"}},
                                  "invalid file path in archive: ../escape",
                                  {"escape"}},
                      HostileCase{"nested_dotdot",
                                  {{.kind = Kind::Dir, .name = "docker/"},
                                   {.kind = Kind::File, .name = "docker/../../outside/victim", .content = "pwned"}},
                                  "docker/../../outside/victim",
                                  {}},
                      HostileCase{"dotdot_dir",
                                  {{.kind = Kind::Dir, .name = "docker/../../made-dir/"}},
                                  "invalid file path in archive",
                                  {"made-dir"}},
                      // An absolute name lands below the folder, as a join of the two paths.
                      HostileCase{"absolute",
                                  {{.kind = Kind::Dir, .name = "@/outside/"},
                                   {.kind = Kind::File, .name = "@/outside/abs-file", .content = "x"}},
                                  "",
                                  {"outside/abs-file"},
                                  {"@/outside/abs-file"}},
                      HostileCase{"symlink_then_file_through_it",
                                  {{.kind = Kind::Dir, .name = "docker/"},
                                   {.kind = Kind::Symlink, .name = "docker/link", .link = "@/outside"},
                                   {.kind = Kind::File, .name = "docker/link/pwned", .content = "x"}},
                                  "docker/link/pwned",
                                  {"outside/pwned"},
                                  {},
                                  {"docker/link"}},
                      HostileCase{"symlink_skipped_and_extraction_goes_on",
                                  {{.kind = Kind::Dir, .name = "docker/"},
                                   {.kind = Kind::Symlink, .name = "docker/runc-link", .link = "/usr/bin/runc"},
                                   {.kind = Kind::File, .name = "docker/runc", .content = "x"}},
                                  "",
                                  {},
                                  {"docker/runc"},
                                  {"docker/runc-link"}},
                      HostileCase{"symlink_then_same_name_file",
                                  {{.kind = Kind::Dir, .name = "docker/"},
                                   {.kind = Kind::Symlink, .name = "docker/victim", .link = "@/outside/victim"},
                                   {.kind = Kind::File, .name = "docker/victim", .content = "pwned"}},
                                  "",
                                  {},
                                  {"docker/victim"}},
                      HostileCase{"hardlink_to_outside",
                                  {{.kind = Kind::Dir, .name = "docker/"},
                                   {.kind = Kind::Hardlink, .name = "docker/hl", .link = "@/outside/victim"}},
                                  "",
                                  {},
                                  {},
                                  {"docker/hl"}},
                      HostileCase{"fifo_and_device",
                                  {{.kind = Kind::Dir, .name = "docker/"},
                                   {.kind = Kind::Fifo, .name = "docker/fifo"},
                                   {.kind = Kind::CharDevice, .name = "docker/null"},
                                   {.kind = Kind::File, .name = "docker/after", .content = "x"}},
                                  "",
                                  {},
                                  {"docker/after"},
                                  {"docker/fifo", "docker/null"}},
                      // No directory entry made the folder: the file's create fails.
                      HostileCase{"file_without_folder_entry",
                                  {{.kind = Kind::File, .name = "docker/dockerd", .content = "x"}},
                                  "open @/out/docker/dockerd",
                                  {}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ExtractTarGzTest, RefusesWhatIsNotAGzipArchive) {
  TempDir tmp;
  // Plain text lacks the gzip header. Only the failure is checked and not its wording, while the
  // absent file below must be named in the message.
  writeFile(tmp / "plain.tgz", "this is not gzip data at all, just text");
  auto r = extractTarGz(tmp / "plain.tgz", tmp.path());
  ASSERT_FALSE(r);

  auto missing = extractTarGz(tmp / "missing.tgz", tmp.path());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("missing.tgz"));
}

// ------------------------------------------------------------ generated files

// daemon.json as a fresh install writes it, byte for byte.
std::string expectedDaemonJSON() {
  // The text is cut in two so that the default mirror can be put in from its constant. Key order,
  // the indent of four spaces and the absence of a final newline all count, because the callers
  // compare whole strings.
  return std::string(R"({
    "exec-opts": [
        "native.cgroupdriver=systemd"
    ],
    "max-concurrent-downloads": 10,
    "max-concurrent-uploads": 5,
    "log-driver": "json-file",
    "storage-driver": "overlay2",
    "data-root": "/data/docker",
    "registry-mirrors": [
        ")") +
         config::kDefaultRegistryMirror + R"("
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
}

// A default configuration (as an older version wrote it) gives the files
// byte for byte as before.
TEST(DockerFilesTest, DaemonConfigIsExact) {
  // Compared as text and not as parsed JSON, so a change in key order or indentation also fails.
  EXPECT_EQ(DaemonConfigJSON(installers_test::defaultConfig()), expectedDaemonJSON());
}

// Every key of the docker section, and the registry's port, reach the files.
TEST(DockerFilesTest, TheDockerSectionTakesEffect) {
  // Each case changes only the settings it is about, then looks at the parsed daemon.json, the
  // unit text or both. The rest of the default configuration stays as it is.
  struct Case {
    const char* label;
    std::function<void(config::Config&)> set;
    std::function<void(const nlohmann::json&, const std::string& unit)> check;
  };
  const Case cases[] = {
      {"data root", [](auto& c) { c.Docker.DataRoot = "/srv/engine"; },
       [](const auto& j, const auto&) { EXPECT_EQ(j["data-root"], "/srv/engine"); }},
      {"no mirror", [](auto& c) { c.Docker.RegistryMirror = ""; },
       [](const auto& j, const auto&) { EXPECT_FALSE(j.contains("registry-mirrors")); }},
      {"mirror", [](auto& c) { c.Docker.RegistryMirror = "https://m.example.net"; },
       [](const auto& j, const auto&) { EXPECT_EQ(j["registry-mirrors"], nlohmann::json({"https://m.example.net"})); }},
      {"registry port and insecure list",
       [](auto& c) {
         c.Registry.Port = 5055;
         c.Docker.InsecureRegistry = "10.0.0.5:5000, 127.0.0.1:5055 ,";
       },
       [](const auto& j, const auto&) {
         EXPECT_EQ(j["insecure-registries"], nlohmann::json({"127.0.0.1:5055", "10.0.0.5:5000"}));
       }},
      {"bin root", [](auto& c) { c.Docker.BinRoot = "/opt/engine"; },
       [](const auto&, const auto& unit) { EXPECT_THAT(unit, HasSubstr("\nExecStart=/opt/engine/dockerd\n")); }},
      {"config path", [](auto& c) { c.Docker.ConfigPath = "/etc/engine"; },
       [](const auto&, const auto& unit) {
         // The option appears because the folder differs from the default. With the default one
         // the command is the bare dockerd path, as the case above shows.
         EXPECT_THAT(unit, HasSubstr("\nExecStart=/usr/local/bin/dockerd --config-file /etc/engine/daemon.json\n"));
       }},
      // Each path one word of the command line, whatever it holds.
      {"paths with a space and a percent sign",
       [](auto& c) {
         c.Docker.BinRoot = "/opt/my engine";
         c.Docker.ConfigPath = "/etc/engine 100%";
       },
       [](const auto&, const auto& unit) {
         // systemd splits a command line at blanks, hence the quotes, and reads a percent sign as
         // the start of a specifier, hence the doubled one. The engine thus gets /etc/engine
         // 100%/daemon.json as a single argument.
         EXPECT_THAT(unit, HasSubstr("\nExecStart=\"/opt/my engine/dockerd\" --config-file "
                                     "\"/etc/engine 100%%/daemon.json\"\n"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new default configuration per round keeps one case's settings out of the next.
    config::Config cfg = installers_test::defaultConfig();
    c.set(cfg);
    // Parsing throws on malformed JSON, so every case also checks that the text is valid, even
    // those that only look at the unit.
    c.check(nlohmann::json::parse(DaemonConfigJSON(cfg)), DockerSystemdUnit(cfg));
  }
}

TEST(DockerFilesTest, UnitFileIsExact) {
  // Pins the whole unit for a default configuration, including section order, blank lines and the
  // final newline. The other unit cases search only for the ExecStart line and would not notice a
  // change elsewhere.
  EXPECT_EQ(DockerSystemdUnit(installers_test::defaultConfig()),
            "[Unit]\n"
            "Description=Docker Application Container Engine\n"
            "Documentation=https://docs.docker.com\n"
            "After=network-online.target firewalld.service\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=/usr/local/bin/dockerd\n"
            "ExecReload=/bin/kill -s HUP $MAINPID\n"
            "LimitNOFILE=infinity\n"
            "LimitNPROC=infinity\n"
            "LimitCORE=infinity\n"
            "TimeoutStartSec=0\n"
            "Delegate=yes\n"
            "KillMode=process\n"
            "Restart=on-failure\n"
            "StartLimitBurst=3\n"
            "StartLimitInterval=60s\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

// ------------------------------------------------------------ client environment

struct ClientEnvCase {
  const char* label;
  // An absent value unsets the variable, while an empty string sets it to nothing. Both have cases
  // of their own and both must lead to the default socket.
  std::optional<std::string> host;
  std::optional<std::string> certPath;  // "@" is a folder holding the three PEM files
  const char* error;                    // "" for success
  const char* proto;
  const char* addr;
};

void PrintTo(const ClientEnvCase& c, std::ostream* os) { *os << c.label; }

// Sets up the environment before each client is created; no engine has to run for these cases.
class DockerClientEnvTest : public ::testing::TestWithParam<ClientEnvCase> {};

TEST_P(DockerClientEnvTest, BuildsOrRefusesTheClient) {
  const ClientEnvCase& c = GetParam();
  TempDir certs;
  // The three files hold only the word pem, and the tcp case that uses them still expects a
  // client. Creating one thus needs the files to be readable but not to be real certificates.
  for (const char* f : {"ca.pem", "cert.pem", "key.pem"}) writeFile(certs / f, "pem");
  std::optional<std::string> certPath = c.certPath;
  if (certPath && *certPath == "@") certPath = certs.path();

  // All four variables are set or unset for every case, so values from the shell that started the
  // tests cannot change the outcome. The scopes put the old values back when the case ends.
  ScopedEnv host("DOCKER_HOST", c.host);
  ScopedEnv cert("DOCKER_CERT_PATH", certPath);
  ScopedEnv verify("DOCKER_TLS_VERIFY", std::nullopt);
  ScopedEnv version("DOCKER_API_VERSION", std::nullopt);
  config::Config cfg = installers_test::defaultConfig();
  testing::ScriptedRunner runner;

  auto m = NewDockerManager(cfg, std::make_shared<testing::RecordingLogger>(), runner);
  if (std::string(c.error).empty()) {
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ((*m)->client().proto, c.proto);
    EXPECT_EQ((*m)->client().addr, c.addr);
  } else {
    ASSERT_FALSE(m);
    // The fixed opening is the same for all refusals, and the part after it tells the cause apart.
    EXPECT_THAT(m.error().message(), ::testing::StartsWith("failed to create docker client: "));
    EXPECT_THAT(m.error().message(), HasSubstr(c.error));
  }
  EXPECT_TRUE(runner.calls().empty()) << "creating the client must not run anything";
}

// Beside the well-formed hosts there is one case for each way to be refused. The long socket path
// has 120 letters because Linux has room for only 108 bytes in a socket address. The missing
// certificate folder is refused even though no host is set.
INSTANTIATE_TEST_SUITE_P(
    Env, DockerClientEnvTest,
    ::testing::Values(
        ClientEnvCase{"unset_is_default_socket", std::nullopt, std::nullopt, "", "unix", "/var/run/docker.sock"},
        ClientEnvCase{"empty_is_default_socket", "", std::nullopt, "", "unix", "/var/run/docker.sock"},
        ClientEnvCase{"unix_socket", "unix:///run/user/0/docker.sock", std::nullopt, "", "unix",
                      "/run/user/0/docker.sock"},
        ClientEnvCase{"tcp", "tcp://10.0.0.5:2376", "@", "", "tcp", "10.0.0.5:2376"},
        ClientEnvCase{"ssh", "ssh://ops@build-host", std::nullopt, "", "ssh", "ops@build-host"},
        ClientEnvCase{"unknown_scheme", "foo://bar", std::nullopt, "unsupported scheme \"foo\"", "", ""},
        ClientEnvCase{"no_scheme", "localhost:2375", std::nullopt, "unable to parse docker host `localhost:2375`", "",
                      ""},
        ClientEnvCase{"tcp_without_host", "tcp://", std::nullopt, "no host given", "", ""},
        ClientEnvCase{"socket_path_too_long", "unix:///" + std::string(120, 's'), std::nullopt, "is too long", "", ""},
        ClientEnvCase{"named_pipe", "npipe:////./pipe/docker_engine", std::nullopt, "named pipes", "", ""},
        ClientEnvCase{"cert_path_without_files", std::nullopt, "/nonexistent-kv-certs",
                      "could not read TLS file /nonexistent-kv-certs/ca.pem", "", ""}),
    [](const auto& info) { return std::string(info.param.label); });

// ------------------------------------------------------------ install steps that write nothing

class DockerManagerTest : public ::testing::Test {
 protected:
  DockerManagerTest() : cwd_(work_.path()), path_("PATH", bin_.path()) {}

  // Builds a new manager on each call over the same configuration, logger and runner. Messages and
  // commands from several calls therefore add up, and a setting changed before the call takes
  // effect.
  DockerManager manager() { return DockerManager(cfg_, DockerClientConfig{}, logger_, runner_); }

  TempDir work_;
  TempDir bin_;  // the whole search path
  ScopedCwd cwd_;
  ScopedEnv path_;
  config::Config cfg_ = installers_test::defaultConfig();
  // Shared ownership lets the manager hold the logger while the test goes on reading its messages.
  std::shared_ptr<testing::RecordingLogger> logger_ = std::make_shared<testing::RecordingLogger>();
  testing::ScriptedRunner runner_;
};

TEST_F(DockerManagerTest, DockerOnPathSkipsEverything) {
  // The search path consists of this one folder, so a docker script in it is all it takes for the
  // engine to count as installed.
  installers_test::writeScript(bin_ / "docker", "exit 0\n");
  for (bool offline : {true, false}) {
    EXPECT_TRUE(manager().InstallDocker(offline));
  }
  EXPECT_THAT(logger_->messages(), ElementsAre("Docker is already installed", "Docker is already installed"));
  // The skip also leaves the service alone: with a docker found that is not ours, systemctl is not
  // called.
  EXPECT_TRUE(runner_.calls().empty());
}

TEST_F(DockerManagerTest, OfflineWithoutArchiveNamesIt) {
  auto r = manager().InstallDocker(true);
  ASSERT_FALSE(r);
  // The path is relative and so is looked up from the empty working folder that the fixture made
  // current.
  EXPECT_EQ(r.error().message(),
            std::string("docker archive not found at ") + config::kArchFolder + "/docker-28.0.0.tgz");
  EXPECT_TRUE(runner_.calls().empty());
}

TEST_F(DockerManagerTest, OnlineWithoutDigestDownloadsNothing) {
  // No server is started on this port, so the checksum message instead of a connection error shows
  // that the digest is looked up before any transfer.
  cfg_.Registry.DownloadURL = fmt::format("http://127.0.0.1:{}/pellomar", installers_test::freePort());
  auto r = manager().InstallDocker(false);
  ASSERT_FALSE(r);
  const std::string key = std::string(config::kArchFolder) + "/docker-28.0.0.tgz";
  EXPECT_THAT(r.error().message(), HasSubstr(key));
  EXPECT_THAT(r.error().message(), HasSubstr("download.checksums"));
  // Exactly two messages: the install announces the source and then stops, with no line about
  // unpacking or copying.
  EXPECT_THAT(logger_->messages(),
              ElementsAre("Installing Docker in online mode...",
                          "Downloading Docker binary from " + cfg_.Registry.DownloadURL + "/" + key));
  EXPECT_TRUE(runner_.calls().empty());
}

TEST_F(DockerManagerTest, StartServiceReloadsThenEnables) {
  ASSERT_TRUE(manager().StartService());
  // The order matters, because systemd has to read the unit files again before it can enable a
  // unit that was just written.
  EXPECT_THAT(runner_.commandLines(), ElementsAre("systemctl daemon-reload", "systemctl enable docker --now"));
  const auto calls = runner_.calls();
  // The reload shows its output to the user, while the output of the enable step is dropped.
  EXPECT_EQ(calls[0].stdoutMode, utils::Output::Inherit);
  EXPECT_EQ(calls[1].stdoutMode, utils::Output::Discard);
  EXPECT_EQ(calls[1].stderrMode, utils::Output::Discard);
}

TEST_F(DockerManagerTest, TheConfiguredUnitNameIsTheOneStartedAndWritten) {
  // The name set here must reach both the enable command and the path of the unit file. If only
  // one followed it, systemd would be told to start a unit that was written under another name.
  cfg_.Docker.SystemdService = "kv-engine";
  ASSERT_TRUE(manager().StartService());
  EXPECT_THAT(runner_.commandLines(), ElementsAre("systemctl daemon-reload", "systemctl enable kv-engine --now"));
  EXPECT_EQ(cfg_.DockerUnitPath(), "/etc/systemd/system/kv-engine.service");
}

TEST_F(DockerManagerTest, StartServiceFailuresAreWrapped) {
  struct Case {
    std::vector<std::string> failing;
    const char* error;
    // How many commands ran in all, counting the one that failed. A failed reload gives 1, because
    // enable is not tried after it.
    size_t calls;
  };
  for (const Case& c : {Case{{"systemctl", "daemon-reload"}, "failed to reload systemd daemon: exit status 1", 1},
                        Case{{"systemctl", "enable"}, "failed to enable and start docker service: exit status 1", 2}}) {
    // A runner for each case, so that the scripted failure and the call count of one do not carry
    // over to the next.
    testing::ScriptedRunner runner;
    // The listed words match the start of a command line, so {"systemctl", "enable"} catches
    // "systemctl enable docker --now".
    runner.on(c.failing, {.exitCode = 1});
    DockerManager m(cfg_, DockerClientConfig{}, logger_, runner);
    auto r = m.StartService();
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(runner.calls().size(), c.calls);
  }
}

// ------------------------------------------------------------ shared helpers

TEST(InstallerHelpersTest, MirrorURLFollowsTheConfiguredBase) {
  config::Config cfg = installers_test::defaultConfig();
  EXPECT_EQ(cfg.Registry.DownloadURL, config::kDefaultDownloadURL);
  cfg.Registry.DownloadURL = "http://127.0.0.1:8080/pellomar";
  // The address is built as base, architecture and file name joined by slashes, and it follows a
  // base changed at run time instead of the built-in default.
  EXPECT_EQ(MirrorURL(cfg, "aarch64", "jq"), "http://127.0.0.1:8080/pellomar/aarch64/jq");
}

TEST(InstallerHelpersTest, MakeDirsCreatesParentsAndRefusesFiles) {
  TempDir tmp;
  ASSERT_TRUE(MakeDirs(tmp / "a/b/c", 0755));
  // Looks at a folder in the middle of the path, to show that parents get the requested mode as
  // well as the last folder.
  EXPECT_EQ(modeOf(tmp / "a/b"), static_cast<int>(0755 & ~currentUmask()));
  EXPECT_TRUE(MakeDirs(tmp / "a/b/c", 0755)) << "an existing folder is fine";
  writeFile(tmp / "file", "x");
  auto r = MakeDirs(tmp / "file/sub", 0755);
  ASSERT_FALSE(r);
  // The message names the part that is in the way, the plain file, and not the full path that was
  // asked for.
  EXPECT_THAT(r.error().message(), HasSubstr("mkdir " + (tmp / "file")));
}

TEST(InstallerHelpersTest, TempRootFollowsTMPDIR) {
  {
    // The inner block ends the scope, so this value is gone before the loop below sets its own.
    ScopedEnv env("TMPDIR", "/var/tmp/kv");
    EXPECT_EQ(kv::utils::TempRoot(), "/var/tmp/kv");
  }
  // Set but empty and not set at all are two different states of the environment, and both fall
  // back to /tmp.
  for (std::optional<std::string> v : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv env("TMPDIR", v);
    EXPECT_EQ(kv::utils::TempRoot(), "/tmp");
  }
}

// ------------------------------------------------------------ for real, in the sandbox

// The regular files below docker/ in an engine archive, by name, with sizes.
std::map<std::string, long long> archivedBinaries(const std::string& archivePath) {
  // Stays empty when the archive cannot be opened. Callers that loop over it would then check
  // nothing, which is why expectRunningEngine first asserts that it has entries.
  std::map<std::string, long long> names;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  // Reads in blocks of 64 KiB.
  if (archive_read_open_filename(a, archivePath.c_str(), 1 << 16) == ARCHIVE_OK) {
    struct archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      // Copied into a string, because libarchive reuses the entry and its texts when the next
      // header is read.
      const std::string name = archive_entry_pathname(e);
      if (archive_entry_filetype(e) == AE_IFREG && name.rfind("docker/", 0) == 0) {
        // The prefix "docker/" is seven characters long, so "docker/dockerd" is stored as
        // "dockerd". The size comes from the header, with no need to unpack the content.
        names[name.substr(7)] = archive_entry_size(e);
      }
    }
  }
  // Frees the reader whether or not the archive was opened, and closes it if it was.
  archive_read_free(a);
  return names;
}

class DockerSandboxTest : public installers_test::InstallerSandboxTest {
 protected:
  bool engineAnswers() {
    // Asks the engine over its unix socket; the host in the address is not used to find it. Only a
    // 200 counts, so a missing socket and an engine that answers with an error both give false.
    return testsupport::HttpGet("http://localhost/_ping", "", "", "/run/docker.sock").status == 200;
  }

  // Binaries in place, executable, and the engine answering the CLI through
  // the default socket.
  void expectRunningEngine(const std::map<std::string, long long>& binaries) {
    ASSERT_FALSE(binaries.empty());
    for (const auto& [name, size] : binaries) {
      // The installer has to set this mode itself, because extraction leaves files without an
      // execute bit.
      EXPECT_EQ(modeOf("/usr/local/bin/" + name), 0755) << name;
      EXPECT_EQ(static_cast<long long>(readFile("/usr/local/bin/" + name).size()), size) << name;
    }
    // Without this, a DOCKER_HOST from outside could lead the command to another engine.
    ScopedEnv host("DOCKER_HOST", std::nullopt);
    auto version = testsupport::RunOutput("docker", {"version"});
    ASSERT_TRUE(version) << version.error().message();
    // The client prints this part from the engine's own answer, so its presence means that the two
    // have talked to each other.
    EXPECT_THAT(*version, HasSubstr("Server:"));
  }

  void expectUninstalled(const std::map<std::string, long long>& binaries) {
    // Deleting the files does not end a running process, so the engine must be seen to be stopped
    // as well as removed.
    EXPECT_FALSE(engineAnswers()) << "dockerd still answers after the uninstall";
    for (const auto& [name, size] : binaries) EXPECT_FALSE(exists("/usr/local/bin/" + name)) << name;
    EXPECT_FALSE(exists("/etc/systemd/system/docker.service"));
    // The folder is shared with other programs, so only the engine's own files may go.
    EXPECT_TRUE(std::filesystem::is_directory("/usr/local/bin"));
    EXPECT_EQ(readFile("/etc/docker/daemon.json"), expectedDaemonJSON()) << "configuration stays";
  }
};

// One engine start for the whole life cycle: offline install, an online
// install over the running engine, uninstall.
TEST_F(DockerSandboxTest, OfflineInstallThenOnlineOverTheRunningEngineThenUninstall) {
  ASSERT_TRUE(utils::LookPath("docker").empty()) << "the host's docker must be hidden";
  // The names and sizes come from the archive itself, so the checks follow the bundle when its set
  // of binaries changes.
  const auto binaries = archivedBinaries(bundleFile("docker-28.0.0.tgz"));
  auto m = NewDockerManager(cfg_, logger_);
  ASSERT_TRUE(m) << m.error().message();

  {
    SCOPED_TRACE("offline install");
    auto r = (*m)->InstallDocker(true);
    ASSERT_TRUE(r) << r.error().message();
    expectRunningEngine(binaries);
    EXPECT_EQ(readFile("/etc/docker/daemon.json"), expectedDaemonJSON());
    EXPECT_EQ(modeOf("/etc/docker/daemon.json"), 0644);
    EXPECT_EQ(readFile("/etc/systemd/system/docker.service"), DockerSystemdUnit(installers_test::defaultConfig()));
    EXPECT_EQ(modeOf("/etc/systemd/system/docker.service"), 0644);
    // The sandbox records these calls in a list that keeps growing, which is why the check after
    // the second install expects both pairs.
    EXPECT_THAT(installers_test::recorded("systemctl"), ElementsAre("daemon-reload", "enable docker --now"));
    EXPECT_EQ(logger_->messages().back(), "Docker installation completed successfully");
    // The unpacked archive needs a folder of its own in the temporary root, and none may be left
    // once the install is over.
    for (const auto& entry : std::filesystem::directory_iterator(kv::utils::TempRoot())) {
      EXPECT_THAT(entry.path().filename().string(), ::testing::Not(::testing::StartsWith("docker-install")));
    }
    EXPECT_FALSE(exists("/usr/local/bin/docker.bak")) << "the offline path makes no backup";

    // Our engine is on the search path: a second install copies nothing,
    // and puts back what a run cut short after the copy would lack.
    std::filesystem::remove("/etc/docker/daemon.json");
    std::filesystem::remove("/etc/systemd/system/docker.service");
    // The time is noted before the second install, since a copy with the same content would be
    // visible only in it.
    const auto copied = std::filesystem::last_write_time("/usr/local/bin/dockerd");
    ASSERT_TRUE((*m)->InstallDocker(true));
    EXPECT_THAT(logger_->messages(), ::testing::Contains("Docker is already installed"));
    EXPECT_EQ(std::filesystem::last_write_time("/usr/local/bin/dockerd"), copied);
    EXPECT_EQ(readFile("/etc/docker/daemon.json"), expectedDaemonJSON());
    EXPECT_EQ(readFile("/etc/systemd/system/docker.service"), DockerSystemdUnit(installers_test::defaultConfig()));
    // The service is reloaded and enabled again even though no binary was copied, because the unit
    // file had to be written anew.
    EXPECT_THAT(installers_test::recorded("systemctl"),
                ElementsAre("daemon-reload", "enable docker --now", "daemon-reload", "enable docker --now"));
  }

  {
    SCOPED_TRACE("online install over the running engine");
    // Off the search path (not executable), while dockerd, containerd and
    // their shims keep running from /usr/local/bin.
    ASSERT_EQ(::chmod("/usr/local/bin/docker", 0644), 0);
    // The same string is the path on the mirror and the key of the digest in the configuration.
    const std::string key = std::string(config::kArchFolder) + "/docker-28.0.0.tgz";
    installers_test::Mirror mirror({{key, bundleFile("docker-28.0.0.tgz")}});
    ASSERT_TRUE(mirror.running()) << mirror.error();
    // The manager already exists at this point. The cases that follow depend on it seeing this
    // address, and later the digests, in cfg_ as they are set.
    cfg_.Registry.DownloadURL = mirror.base();

    auto missing = (*m)->InstallDocker(false);
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().message(), HasSubstr(key));
    cfg_.Download.Checksums[key] = installers_test::md5Hex("something else");
    auto wrong = (*m)->InstallDocker(false);
    ASSERT_FALSE(wrong);
    EXPECT_THAT(wrong.error().message(), ::testing::StartsWith("failed to download docker: hash mismatch"));
    // The backup is made by an online install once it replaces binaries, so its absence shows that
    // the bad archive was refused before that step.
    EXPECT_FALSE(exists("/usr/local/bin/docker.bak")) << "nothing is touched before the archive checks out";

    cfg_.Download.Checksums[key] = installers_test::md5File(bundleFile("docker-28.0.0.tgz"));
    // The engine is running here, and Linux does not let the file of a running program be opened
    // for writing. The new binaries therefore cannot simply be written over a live dockerd.
    auto r = (*m)->InstallDocker(false);
    ASSERT_TRUE(r) << r.error().message();
    expectRunningEngine(binaries);
    // Old and new binaries come from the same archive, so the backup must have the archived size
    // too.
    EXPECT_EQ(readFile("/usr/local/bin/docker.bak").size(), static_cast<size_t>(binaries.at("docker")));
    EXPECT_EQ(readFile("/usr/local/bin/dockerd.bak").size(), static_cast<size_t>(binaries.at("dockerd")));
    EXPECT_EQ(logger_->messages().back(), "Docker installation completed successfully");
  }

  {
    SCOPED_TRACE("uninstall");
    EXPECT_TRUE((*m)->UninstallDocker());
    expectUninstalled(binaries);
    EXPECT_TRUE(exists("/usr/local/bin/docker.bak")) << "backups are the operator's";
    // The logger has collected messages since the first install, so this covers the whole life
    // cycle and not just the uninstall.
    EXPECT_THAT(installers_test::warningsOf(*logger_), IsEmpty());
  }
}

// ------------------------------------------------------------ engine upgrade over a scripted engine

// The previous engine is a few files of known content; systemctl and the
// engine's answers are scripted, so each way an upgrade can go is seen in
// the files it leaves and the order of what it did.
class DockerUpgradeSandboxTest : public installers_test::InstallerSandboxTest {
 protected:
  void SetUp() override {
    // The base class prepares the sandbox first, and the files of the previous engine are then
    // laid into it.
    InstallerSandboxTest::SetUp();
    writePrevious();
  }

  // The one source for both writing and checking the old state. The text "old dockerd" has a
  // second use: the start callback in upgrade() compares against it to tell which engine is in
  // place.
  static std::map<std::string, std::string> previous() {
    return {{"/usr/local/bin/docker", "old docker"},
            {"/usr/local/bin/dockerd", "old dockerd"},
            {"/etc/docker/daemon.json", "{\"old\": true}"},
            {"/etc/systemd/system/docker.service", "[Service]\nExecStart=/old\n"}};
  }
  static void writePrevious() {
    for (const auto& [path, text] : previous()) writeFile(path, text);
  }
  // Compares only these four paths; other binaries that came with the new engine are not looked
  // at.
  static void expectPrevious() {
    for (const auto& [path, text] : previous()) EXPECT_EQ(readFile(path), text) << path;
  }

  // Events: "stop app", "start app on old|new".
  Status upgrade(testing::ScriptedRunner& runner, std::function<Status()> stopApp, std::function<Status()> startApp,
                 std::vector<std::string>& events) {
    // The folder holds the previous engine's files while the upgrade runs, so that they can be put
    // back. The versions are given as text and turn up in the error messages.
    EngineUpgrade u{.from = "27.5.1", .to = "28.0.0", .keepDir = work_.path() + "/previous/docker"};
    // The list is captured by reference and filled while UpgradeDocker runs. An event is noted
    // before the callback's result is known, so a step that fails is listed too.
    u.stopApp = [&events, stopApp] {
      events.push_back("stop app");
      return stopApp();
    };
    u.startApp = [&events, startApp] {
      // The file is read at the moment the application is started, so the event tells which engine
      // was installed then and not which one remains at the end.
      events.push_back(std::string("start app on ") +
                       (readFile("/usr/local/bin/dockerd") == "old dockerd" ? "old" : "new"));
      return startApp();
    };
    DockerManager m(cfg_, DockerClientConfig{}, logger_, runner);
    Status s = m.UpgradeDocker(true, u);
    // Placed in the helper so that it holds for each outcome, after success as well as after a
    // return to the old engine.
    EXPECT_FALSE(exists(u.keepDir)) << "the previous engine's copy stays";
    return s;
  }
};

TEST_F(DockerUpgradeSandboxTest, NewEngineInPlaceBeforeTheApplicationStopsAndStartsAfterIt) {
  const auto binaries = archivedBinaries(bundleFile("docker-28.0.0.tgz"));
  testing::ScriptedRunner runner;
  std::vector<std::string> events;
  // Both callbacks succeed and the runner has no failure scripted, so this is the straight path
  // through the upgrade.
  ASSERT_TRUE(upgrade(
      runner, [] { return Status{}; }, [] { return Status{}; }, events));
  for (const auto& [name, size] : binaries)
    EXPECT_EQ(static_cast<long long>(readFile("/usr/local/bin/" + name).size()), size) << name;
  EXPECT_EQ(readFile("/etc/docker/daemon.json"), expectedDaemonJSON());
  EXPECT_EQ(readFile("/etc/systemd/system/docker.service"), DockerSystemdUnit(cfg_));
  EXPECT_THAT(events, ElementsAre("stop app", "start app on new"));
  // The old service stops before the new unit is loaded and enabled. The last command asks for the
  // server's version by full path, so it uses the client just installed whatever the search path
  // holds.
  EXPECT_THAT(runner.commandLines(),
              ElementsAre("systemctl stop docker", "systemctl daemon-reload", "systemctl enable docker --now",
                          "/usr/local/bin/docker version --format {{.Server.Version}}"));
}

TEST_F(DockerUpgradeSandboxTest, WhatFailsSendsThePreviousEngineBack) {
  struct Case {
    const char* name;
    // The first words of the command that fails, or empty when the commands all succeed.
    std::vector<std::string> failingOnce;  // a command
    // stopFails makes every stop callback fail. gateFailsOnce makes only the first start fail, so
    // the start on the restored engine can succeed.
    bool stopFails, gateFailsOnce;
    // The wording tells two situations apart: "runs as before" when the engine was never stopped,
    // and "is running again" when it was stopped and brought back.
    const char* error;
    std::vector<std::string> events;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"the application cannot be stopped",
            {},
            true,
            false,
            "docker 28.0.0 was not put in place: backup failed; docker 27.5.1 runs as before",
            {"stop app"}},
           {"the new engine does not start",
            {"systemctl", "enable"},
            false,
            false,
            "docker 28.0.0 did not come up: failed to enable and start docker service: exit status 1; docker 27.5.1 "
            "is running again",
            {"stop app", "start app on old"}},
           {"the application fails its gate on it",
            {},
            false,
            true,
            "docker 28.0.0 did not come up: gate failed; docker 27.5.1 is running again",
            {"stop app", "start app on new", "start app on old"}},
       }) {
    SCOPED_TRACE(c.name);
    // Each round begins from the old files, whatever state the round before has left.
    writePrevious();
    testing::ScriptedRunner runner;
    // One failure only, since going back to the old engine needs the same enable command to
    // succeed the second time. With a lasting failure the message could not say that the old
    // engine is running again.
    if (!c.failingOnce.empty()) runner.on(c.failingOnce, {.exitCode = 1, .times = 1});
    std::vector<std::string> events;
    // Counts starts only in the gate case, because the condition stops at the flag otherwise.
    // There the first call sees 0 and fails, the second sees 1 and succeeds, which gives the
    // events stop, start on new, start on old.
    int starts = 0;
    const Status s = upgrade(
        runner, [&]() -> Status { return c.stopFails ? fail("backup failed") : Status{}; },
        [&]() -> Status { return c.gateFailsOnce && starts++ == 0 ? fail("gate failed") : Status{}; }, events);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
    expectPrevious();
    // When enable fails, the application is not started on the new engine at all, so the only
    // start listed is the one on the old engine.
    EXPECT_EQ(events, c.events);
    // The application is asked to stop before any command is run. When that fails there is nothing
    // to undo and systemctl is not called.
    if (c.stopFails) EXPECT_TRUE(runner.calls().empty()) << "the engine was touched";
  }
}

}  // namespace
}  // namespace kv::core

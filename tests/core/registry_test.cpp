/*
 * Drives RegistryManager through encoding its configuration, installing, starting, stopping and
 * uninstalling. A test adjusts a config::Config, builds a manager on it, calls it, then compares
 * the files, log messages and systemctl commands left behind. RegistryManagerTest redirects the
 * paths into temporary folders and hands the manager a ScriptedRunner, so commands are recorded
 * and their results scripted. RegistrySandboxTest builds the manager without that runner, on the
 * real system paths and port 5000, and asks the running registry over HTTP. kRegistryFile ties
 * both together: it is the relative path an offline install copies from and the key an online
 * install uses for URL and checksum.
 */
#include "internal/core/registry.hpp"

#include "internal/core/docker.hpp"
#include "internal/pkg/utils/port_holder.hpp"
#include "internal/pkg/utils/temp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/fixtures/installers/installer_test_util.hpp"
#include "tests/fixtures/installers/sandbox_fixture.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/scripted_runner.hpp"

namespace kv::core {
namespace {

using installers_test::exists;
using installers_test::modeOf;
using installers_test::readFile;
using installers_test::ScopedCwd;
using installers_test::TempDir;
using installers_test::writeFile;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The registry binary of the architecture this build is for.
const std::string kRegistryFile = std::string(config::kArchFolder) + "/registry";

// The file a default install writes, byte for byte.
constexpr const char* kDefaultConfigYml =
    "version: \"0.1\"\n"
    "log:\n"
    "    fields:\n"
    "        service: registry\n"
    "storage:\n"
    "    filesystem:\n"
    "        rootdirectory: /data/docker-registry\n"
    "    cache:\n"
    "        blobdescriptor: inmemory\n"
    "    delete:\n"
    "        enabled: true\n"
    "http:\n"
    "    addr: 127.0.0.1:5000\n"
    "    headers:\n"
    "        X-Content-Type-Options:\n"
    "            - nosniff\n"
    "health:\n"
    "    storagedriver:\n"
    "        enabled: true\n"
    "        interval: 10s\n"
    "        threshold: 3\n";

// The sandbox tests compare the installed config.yml with the same constant, so a changed default,
// key order or indent has to be changed there once and shows up here without starting a registry.
TEST(RegistryConfigTest, DefaultsEncodeExactly) {
  config::Config cfg = installers_test::defaultConfig();
  RegistryManager m(cfg, std::make_shared<testing::RecordingLogger>());
  auto text = encodeRegistryConfig(m.serviceConfig());
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, kDefaultConfigYml);
}

TEST(RegistryConfigTest, RoundTripsThroughTheReader) {
  config::Config cfg = installers_test::defaultConfig();
  // Text a YAML writer must quote to keep it a string.
  cfg.Registry.DataPath = "/data/my registry: #1";
  cfg.Registry.Port = 5123;
  RegistryManager m(cfg, std::make_shared<testing::RecordingLogger>());
  auto text = encodeRegistryConfig(m.serviceConfig());
  ASSERT_TRUE(text);
  // Left unquoted, ": " inside the path would read as a mapping and " #1" as a comment, so getting
  // the path back whole shows that the encoder quoted it.
  auto back = decodeRegistryConfig(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Version, "0.1");
  EXPECT_EQ(back->Log.Fields.Service, "registry");
  EXPECT_EQ(back->Storage.Filesystem.RootDirectory, "/data/my registry: #1");
  EXPECT_EQ(back->Storage.Cache.BlobDescriptor, "inmemory");
  EXPECT_TRUE(back->Storage.Delete.Enabled);
  EXPECT_EQ(back->HTTP.Addr, "127.0.0.1:5123");
  EXPECT_THAT(back->HTTP.Headers["X-Content-Type-Options"], ElementsAre("nosniff"));
  EXPECT_TRUE(back->Health.StorageDriver.Enabled);
  EXPECT_EQ(back->Health.StorageDriver.Interval, "10s");
  EXPECT_EQ(back->Health.StorageDriver.Threshold, 3);
}

TEST(RegistryConfigTest, DecodeLeavesMissingKeysEmptyAndRejectsBadText) {
  // An incomplete file is not an error: absent strings come back as "" and absent numbers as 0,
  // while the one nested flag that is given still arrives.
  auto partial = decodeRegistryConfig("version: \"0.1\"\nstorage:\n    delete:\n        enabled: true\n");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->Storage.Filesystem.RootDirectory, "");
  EXPECT_TRUE(partial->Storage.Delete.Enabled);
  EXPECT_EQ(partial->Health.StorageDriver.Threshold, 0);

  // The two texts fail at different stages: the first is broken YAML with an unclosed list, the
  // second parses but holds a word where threshold needs a number.
  for (const char* bad : {"version: [unclosed\n", "health:\n  storagedriver:\n    threshold: lots\n"}) {
    EXPECT_FALSE(decodeRegistryConfig(bad)) << bad;
  }
}

// An installer whose every configured path lies in a private folder, and
// whose outside programs are recorded instead of run.
class RegistryManagerTest : public ::testing::Test {
 protected:
  // work_ becomes the current directory because an offline install looks for its binary under the
  // relative path kRegistryFile; root_ receives what gets installed.
  RegistryManagerTest() : cwd_(work_.path()) {
    cfg_.Registry.BinPath = root_ / "usr/local/bin";
    cfg_.Registry.ConfigPath = root_ / "etc/docker/registry";
    cfg_.Registry.DataPath = root_ / "data/docker-registry";
    cfg_.Registry.ServicePath = root_ / "etc/systemd/system/registry.service";
    // An install refuses a port in use, so the tests take a free one rather than depend on 5000
    // being unused on the machine running them.
    cfg_.Registry.Port = installers_test::freePort();
    // The binary folder is the host's /usr/local/bin: there before we are.
    std::filesystem::create_directories(cfg_.Registry.BinPath);
  }

  TempDir root_;
  TempDir work_;
  // Must stay declared after work_: members are built in declaration order and this one needs
  // work_.path(). Destruction runs in reverse, so it ends before the folder it points into.
  ScopedCwd cwd_;
  // Starts from the defaults; the constructor body then overrides paths and port, and a test may
  // change more before it calls the manager.
  config::Config cfg_ = installers_test::defaultConfig();
  std::shared_ptr<testing::RecordingLogger> logger_ = std::make_shared<testing::RecordingLogger>();
  testing::ScriptedRunner runner_;
};

TEST_F(RegistryManagerTest, OfflineInstallWritesEverythingAndStartsTheService) {
  // The source is 0600 on purpose: the 0755 expected below can then come only from the installer
  // setting the mode, not from copying it along.
  writeFile(work_ / kRegistryFile, "registry binary", 0600);
  RegistryManager m(cfg_, logger_, runner_);

  auto r = m.InstallRegistry(true);
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_EQ(readFile(cfg_.Registry.BinPath + "/registry"), "registry binary");
  EXPECT_EQ(modeOf(cfg_.Registry.BinPath + "/registry"), 0755);
  const std::string yml = cfg_.Registry.ConfigPath + "/config.yml";
  EXPECT_EQ(modeOf(yml), 0644);
  // The trailing newline in the pattern pins the end of the value, so a longer path that merely
  // begins with DataPath would not match.
  EXPECT_THAT(readFile(yml), HasSubstr("rootdirectory: " + cfg_.Registry.DataPath + "\n"));
  EXPECT_THAT(readFile(yml), HasSubstr(fmt::format("addr: 127.0.0.1:{}\n", cfg_.Registry.Port)));
  EXPECT_TRUE(std::filesystem::is_directory(cfg_.Registry.DataPath));
  EXPECT_EQ(readFile(cfg_.Registry.ServicePath), m.systemdUnit());
  EXPECT_EQ(modeOf(cfg_.Registry.ServicePath), 0644);
  // ElementsAre fixes the order and the count. The reload comes first because systemd does not
  // take up a new unit file until told to reload.
  EXPECT_THAT(runner_.commandLines(), ElementsAre("systemctl daemon-reload", "systemctl enable registry --now"));
  EXPECT_THAT(logger_->messages(),
              Contains("Registry configuration generated successfully with data path: " + cfg_.Registry.DataPath));
}

TEST_F(RegistryManagerTest, UnitNamesTheConfiguredPaths) {
  RegistryManager m(cfg_, logger_, runner_);
  // The install tests compare the written file with systemdUnit() itself, so they would not notice
  // a wrong line in it. Comparing the full text here does, down to the blank lines between
  // sections.
  EXPECT_EQ(m.systemdUnit(),
            "[Unit]\n"
            "Description=Docker Registry Service\n"
            "After=docker.service\n"
            "Requires=docker.service\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=" +
                cfg_.Registry.BinPath + "/registry serve " + cfg_.Registry.ConfigPath +
                "/config.yml\n"
                "Restart=always\n"
                "RestartSec=5\n"
                "User=root\n"
                "Group=root\n"
                "\n"
                "[Install]\n"
                "WantedBy=multi-user.target\n");
}

// A binary in place means the copy finished; a run cut short after it may
// still lack the configuration, the unit or the service, which a re-run puts
// back without the port check (the registry itself may hold the port) and
// without copying again.
TEST_F(RegistryManagerTest, PresentBinaryConvergesTheRest) {
  // The content "old" would change if the install copied again, and work_ holds no binary to copy
  // from, so a copy attempt could not pass unnoticed.
  writeFile(cfg_.Registry.BinPath + "/registry", "old");
  // Holds the configured port for the whole test, standing in for a registry that is already
  // running; the install has to succeed all the same.
  installers_test::Listener busy;
  cfg_.Registry.Port = busy.port();
  RegistryManager m(cfg_, logger_, runner_);

  ASSERT_TRUE(m.InstallRegistry(true));
  EXPECT_EQ(logger_->messages().front(), "Registry is already installed");
  EXPECT_EQ(readFile(cfg_.Registry.BinPath + "/registry"), "old");
  EXPECT_TRUE(exists(root_ / "data/docker-registry"));
  EXPECT_EQ(readFile(cfg_.Registry.ServicePath), m.systemdUnit());
  auto back = m.ReadConfig();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Storage.Filesystem.RootDirectory, cfg_.Registry.DataPath);
  EXPECT_THAT(runner_.commandLines(), ElementsAre("systemctl daemon-reload", "systemctl enable registry --now"));
}

TEST_F(RegistryManagerTest, TakenPortStopsAfterTheFolders) {
  // With the binary available, the taken port is the one reason left for the install to fail.
  writeFile(work_ / kRegistryFile, "registry binary");
  installers_test::Listener busy;
  cfg_.Registry.Port = busy.port();
  RegistryManager m(cfg_, logger_, runner_);

  auto r = m.InstallRegistry(true);
  ASSERT_FALSE(r);
  // The operator is told what holds the port: here, this test process.
  EXPECT_EQ(r.error().message(),
            fmt::format("registry port {} is already in use by {}", busy.port(), installers_test::thisProcess()));
  // The messages name parent folders: DataPath is data/docker-registry, so "data" is reported, and
  // ConfigPath etc/docker/registry gives "etc/docker". The binary folder is missing from the list
  // because the fixture has already created it.
  EXPECT_THAT(logger_->messages(),
              ElementsAre("Creating directory: " + (root_ / "data"), "Creating directory: " + (root_ / "etc/docker"),
                          "Creating directory: " + (root_ / "etc/systemd/system")));
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "etc/systemd/system"));
  EXPECT_FALSE(exists(cfg_.Registry.BinPath + "/registry"));
  // The port check comes before anything reaches systemctl, so a refused install leaves systemd
  // untouched.
  EXPECT_THAT(runner_.calls(), IsEmpty());
}

// Starting is a reload followed by enable --now, and stopping is stop followed by disable. Neither
// call needs an install first here, since the runner just records the commands.
TEST_F(RegistryManagerTest, TheConfiguredUnitNameIsTheOneStartedAndStopped) {
  cfg_.Registry.SystemdService = "kv-registry";
  RegistryManager m(cfg_, logger_, runner_);
  ASSERT_TRUE(m.StartService());
  ASSERT_TRUE(m.StopService());
  EXPECT_THAT(runner_.commandLines(), ElementsAre("systemctl daemon-reload", "systemctl enable kv-registry --now",
                                                  "systemctl stop kv-registry", "systemctl disable kv-registry"));
}

TEST_F(RegistryManagerTest, OfflineWithoutBinaryFails) {
  RegistryManager m(cfg_, logger_, runner_);
  auto r = m.InstallRegistry(true);
  ASSERT_FALSE(r);
  // The message gives the path relative to the current directory, which is where the operator has
  // to put the binary.
  EXPECT_EQ(r.error().message(), std::string("registry binary not found at ") + config::kArchFolder + "/registry");
  EXPECT_THAT(runner_.calls(), IsEmpty());
}

TEST_F(RegistryManagerTest, OnlineWithoutDigestDownloadsNothing) {
  // Nothing is expected to listen on this port, so an attempted download would end in a connection
  // error instead of the message about the missing checksum.
  cfg_.Registry.DownloadURL = fmt::format("http://127.0.0.1:{}/pellomar", installers_test::freePort());
  RegistryManager m(cfg_, logger_, runner_);
  auto r = m.InstallRegistry(false);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr(kRegistryFile));
  EXPECT_THAT(r.error().message(), HasSubstr("download.checksums"));
  // The announcement is logged even though the install then stops for want of a digest, so this
  // message is no proof that a transfer took place.
  EXPECT_THAT(logger_->messages(),
              Contains("Downloading Registry binary from " + cfg_.Registry.DownloadURL + "/" + kRegistryFile));
  EXPECT_FALSE(exists(cfg_.Registry.BinPath + "/registry"));
}

TEST_F(RegistryManagerTest, StartFailureIsReturnedUnwrappedOffline) {
  writeFile(work_ / kRegistryFile, "registry binary");
  // The script matches on the leading words, so this entry also covers "systemctl enable registry
  // --now"; the daemon-reload before it still succeeds.
  runner_.on({"systemctl", "enable"}, {.exitCode = 1});
  RegistryManager m(cfg_, logger_, runner_);
  auto r = m.InstallRegistry(true);
  ASSERT_FALSE(r);
  // Comparing the whole message shows that InstallRegistry passes on the error of the start step
  // without a prefix of its own.
  EXPECT_EQ(r.error().message(), "failed to enable and start registry service: exit status 1");
}

TEST_F(RegistryManagerTest, UninstallWithNothingInstalledWarnsAndSucceeds) {
  // Scripts a failing stop. That skips the disable, yet the uninstall carries on to its
  // daemon-reload and reports success, so removing a registry that is not there is no error.
  runner_.on({"systemctl", "stop", "registry"}, {.exitCode = 5});
  RegistryManager m(cfg_, logger_, runner_);

  EXPECT_TRUE(m.UninstallRegistry());
  EXPECT_THAT(runner_.commandLines(), ElementsAre("systemctl stop registry", "systemctl daemon-reload"));
  std::vector<std::string> warnings;
  for (const auto& l : logger_->lines()) {
    if (l.level == logger::Level::Warn) warnings.push_back(l.msg);
  }
  // The text is nested: the uninstall puts its own "Failed to stop Registry service" before the
  // error that the stop returned, which ends in the scripted exit status 5.
  EXPECT_THAT(warnings, ElementsAre("Failed to stop Registry service: failed to stop registry service: exit status 5"));
  EXPECT_EQ(logger_->messages().back(), "Registry uninstalled successfully");
}

TEST_F(RegistryManagerTest, UninstallRemovesBinaryConfigAndUnitButKeepsData) {
  writeFile(work_ / kRegistryFile, "registry binary");
  RegistryManager m(cfg_, logger_, runner_);
  ASSERT_TRUE(m.InstallRegistry(true));
  // Stands for pushed images. It lies below DataPath, so a recursive removal of that folder would
  // take it along.
  writeFile(cfg_.Registry.DataPath + "/docker/blob", "image layer");

  EXPECT_TRUE(m.UninstallRegistry());
  EXPECT_FALSE(exists(cfg_.Registry.BinPath + "/registry"));
  EXPECT_FALSE(exists(cfg_.Registry.ConfigPath));
  EXPECT_FALSE(exists(cfg_.Registry.ServicePath));
  EXPECT_EQ(readFile(cfg_.Registry.DataPath + "/docker/blob"), "image layer");
  // The first two commands come from the install, the last three from the uninstall. Here the stop
  // succeeds, so the disable follows it.
  EXPECT_THAT(runner_.commandLines(),
              ElementsAre("systemctl daemon-reload", "systemctl enable registry --now", "systemctl stop registry",
                          "systemctl disable registry", "systemctl daemon-reload"));
}

TEST_F(RegistryManagerTest, InstallAndUninstallNeverOverlap) {
  writeFile(work_ / kRegistryFile, "registry binary");
  // The install lingers in its last step, so an unserialised uninstall would
  // run its commands meanwhile.
  runner_.on({"systemctl", "enable"}, {.delay = std::chrono::milliseconds(300)});
  RegistryManager m(cfg_, logger_, runner_);

  std::thread install([&] { EXPECT_TRUE(m.InstallRegistry(true)); });
  auto enableStarted = [&] {
    for (const auto& line : runner_.commandLines()) {
      if (line == "systemctl enable registry --now") return true;
    }
    return false;
  };
  // Waits until the enable is recorded, up to 1000 rounds of 5 ms, about five seconds. The
  // uninstall then starts during the 300 ms in which the install is still busy with that command.
  for (int i = 0; i < 1000 && !enableStarted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(enableStarted());
  std::thread uninstall([&] { EXPECT_TRUE(m.UninstallRegistry()); });
  install.join();
  uninstall.join();

  // The command order alone could look right even with an overlap, because stop is recorded after
  // enable either way. A peak of one command in flight shows that the uninstall waited for the
  // enable to finish.
  EXPECT_EQ(runner_.maxInFlight(), 1);
  EXPECT_THAT(runner_.commandLines(),
              ElementsAre("systemctl daemon-reload", "systemctl enable registry --now", "systemctl stop registry",
                          "systemctl disable registry", "systemctl daemon-reload"));
}

// ------------------------------------------------------------ for real, in the sandbox

class RegistrySandboxTest : public installers_test::InstallerSandboxTest {
 protected:
  // A serving registry answers /v2/ with 200; the callers take a status of 0 to mean that nothing
  // answered.
  static long v2Status(int port) { return testsupport::HttpGet(fmt::format("http://127.0.0.1:{}/v2/", port)).status; }

  // A default install in place and serving; then removed, data kept.
  void expectServingThenUninstall(RegistryManager& m) {
    // Comparing with the bundled file fits both callers, since the online test's mirror serves
    // that same file.
    EXPECT_EQ(readFile("/usr/local/bin/registry"), readFile(bundleFile("registry")));
    EXPECT_EQ(modeOf("/usr/local/bin/registry"), 0755);
    EXPECT_EQ(readFile("/etc/docker/registry/config.yml"), kDefaultConfigYml);
    EXPECT_EQ(modeOf("/etc/docker/registry/config.yml"), 0644);
    EXPECT_EQ(readFile("/etc/systemd/system/registry.service"), m.systemdUnit());
    EXPECT_THAT(m.systemdUnit(),
                HasSubstr("ExecStart=/usr/local/bin/registry serve /etc/docker/registry/config.yml\n"));
    EXPECT_EQ(v2Status(5000), 200);

    EXPECT_TRUE(m.UninstallRegistry());
    EXPECT_EQ(v2Status(5000), 0) << "the registry still answers after the uninstall";
    EXPECT_FALSE(exists("/usr/local/bin/registry"));
    EXPECT_FALSE(exists("/etc/docker/registry"));
    EXPECT_FALSE(exists("/etc/systemd/system/registry.service"));
    EXPECT_TRUE(std::filesystem::is_directory("/data/docker-registry"));
    // The logger covers the whole test, so a warning from an earlier install would fail this too,
    // not just one from the uninstall.
    EXPECT_THAT(installers_test::warningsOf(*logger_), IsEmpty());
  }
};

TEST_F(RegistrySandboxTest, OfflineInstallServesOnLoopbackAndConvergesWhenPresent) {
  // The default configuration uses port 5000, so something already listening there would make the
  // install fail for a reason outside this test.
  ASSERT_TRUE(utils::CheckPortAvailable(5000));
  RegistryManager m(cfg_, logger_);
  auto r = m.InstallRegistry(true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(installers_test::recorded("systemctl"), ElementsAre("daemon-reload", "enable registry --now"));

  // By now the registry itself holds port 5000, so this second install can succeed only by leaving
  // out the port check.
  ASSERT_TRUE(m.InstallRegistry(true));
  EXPECT_THAT(logger_->messages(), ::testing::Contains("Registry is already installed"));
  // The record adds up over the test: the first pair is from the fresh install, the second from
  // the repeat, which enables the service again.
  EXPECT_THAT(installers_test::recorded("systemctl"),
              ElementsAre("daemon-reload", "enable registry --now", "daemon-reload", "enable registry --now"));

  expectServingThenUninstall(m);
}

TEST_F(RegistrySandboxTest, TakenPortIsRefusedBeforeTheCopy) {
  installers_test::Listener busy(5000);
  RegistryManager m(cfg_, logger_);
  auto r = m.InstallRegistry(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "registry port 5000 is already in use by " + installers_test::thisProcess());
  // Neither binary nor configuration may be left behind: a binary in place would make the next
  // install take the registry for installed and skip the port check.
  EXPECT_FALSE(exists("/usr/local/bin/registry"));
  EXPECT_FALSE(exists("/etc/docker/registry/config.yml"));
}

TEST_F(RegistrySandboxTest, UninstallWithNothingInstalledOnlyWarns) {
  RegistryManager m(cfg_, logger_);
  EXPECT_TRUE(m.UninstallRegistry());
  // Exactly one warning is allowed, but its end is left open because the failure text comes from
  // the sandbox's systemctl rather than from a scripted exit code.
  EXPECT_THAT(installers_test::warningsOf(*logger_),
              ElementsAre(::testing::StartsWith("Failed to stop Registry service: failed to stop registry service: ")));
  EXPECT_EQ(logger_->messages().back(), "Registry uninstalled successfully");
}

TEST_F(RegistrySandboxTest, OnlineInstallTakesOnlyTheExpectedBinary) {
  installers_test::Mirror mirror({{kRegistryFile, bundleFile("registry")}});
  ASSERT_TRUE(mirror.running()) << mirror.error();
  cfg_.Registry.DownloadURL = mirror.base();
  // One manager serves all three installs below. It sees the checksums put into cfg_ after this
  // line, so cfg_ has to outlive it and stay the object that is changed.
  RegistryManager m(cfg_, logger_);

  auto missing = m.InstallRegistry(false);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr(kRegistryFile));

  // A well-formed digest of other content gets past the missing-checksum error, so the file is
  // fetched and then rejected on comparison.
  cfg_.Download.Checksums[kRegistryFile] = installers_test::md5Hex("not the registry");
  auto wrong = m.InstallRegistry(false);
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(), ::testing::StartsWith("failed to download registry: hash mismatch"));
  // A rejected download must not reach the binary folder, or the next install would treat it as a
  // finished copy and start it.
  EXPECT_FALSE(exists("/usr/local/bin/registry"));
  EXPECT_THAT(installers_test::recorded("systemctl"), IsEmpty());

  cfg_.Download.Checksums[kRegistryFile] = installers_test::md5File(bundleFile("registry"));
  auto r = m.InstallRegistry(false);
  ASSERT_TRUE(r) << r.error().message();
  // Looks for leftovers named registry-* after both the rejected and the accepted download, so
  // temporary files have to be removed on failure as well as on success.
  for (const auto& entry : std::filesystem::directory_iterator(kv::utils::TempRoot())) {
    EXPECT_THAT(entry.path().filename().string(), ::testing::Not(::testing::StartsWith("registry-")));
  }
  expectServingThenUninstall(m);
}

}  // namespace
}  // namespace kv::core

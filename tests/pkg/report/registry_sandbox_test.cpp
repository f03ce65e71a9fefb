// Installation checks and the registry inventory against a real registry on
// 127.0.0.1:5000 and the real file system, inside the sandbox (private
// network and a copy-on-write /etc, tmpfs /usr/local/bin and /data).
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cctype>

#include "internal/pkg/report/http.hpp"
#include "internal/pkg/report/inventory.hpp"
#include "internal/core/validate.hpp"
#include "tests/pkg/report/registry_push.hpp"
#include "tests/support/sandbox_guard.hpp"
#include "tests/support/scripted_runner.hpp"
#include "tests/support/servers.hpp"

namespace kv::report {
namespace {

namespace fs = std::filesystem;
using core::ValidateInstallation;
using core::ValidationResult;
namespace ts = kv::testsupport;
using testing::PushImage;

// The configuration of a host installed with the defaults.
const config::Config& defaultConfig() {
  // Built on the first call and kept for the rest of the process, so the returned reference stays
  // valid across tests.
  static const config::Config c = [] {
    config::Config made;
    (void)made.Validate();
    return made;
  }();
  return c;
}

// Also part of the expected error texts, so it has to match the address that the validation
// prints.
const char* kCatalogURL = "http://127.0.0.1:5000/v2/_catalog";

// The sandbox is where fixed paths and port 5000 are ours to use.

std::unique_ptr<ts::Registry> startRegistry(ts::RegistryOptions options = {}) {
  // Overrides whatever port the caller's options hold, because the tests and the checked
  // configuration both use 5000.
  options.port = 5000;
  auto reg = ts::Registry::Start(options);
  // A non-fatal check, since gtest's fatal ones need a function returning void. On failure the
  // caller gets null and has to assert on it before going on.
  EXPECT_TRUE(reg.has_value()) << reg.error().message();
  return reg ? std::move(*reg) : nullptr;
}

void writeExecutable(const fs::path& path, const std::string& text, fs::perms mode = fs::perms::owner_all) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // file gets its mode and is run.
  std::ofstream(path) << text;
  fs::permissions(path, mode);
}

class InventoryTest : public ::testing::Test {
 protected:
  void SetUp() override { KV_REQUIRE_SANDBOX(); }
};

// No registry is started here. GetLoadedImages has no error result, so an unreachable registry has
// to look like an empty one.
TEST_F(InventoryTest, RegistryDownGivesNothing) {
  const auto loaded = GetLoadedImages(kLocalRegistryBase);
  EXPECT_EQ(loaded.count, 0);
  EXPECT_TRUE(loaded.images.empty());
}

TEST_F(InventoryTest, EmptyCatalogGivesNothing) {
  auto reg = startRegistry();
  ASSERT_TRUE(reg);
  const auto loaded = GetLoadedImages(kLocalRegistryBase);
  EXPECT_EQ(loaded.count, 0);
  EXPECT_TRUE(loaded.images.empty());
}

TEST_F(InventoryTest, TwoRepositoriesThreeTags) {
  auto reg = startRegistry();
  ASSERT_TRUE(reg);
  for (const auto& [name, tag] :
       {std::pair{"alpha-amd64", "1.0"}, std::pair{"alpha-amd64", "2.0"}, std::pair{"team/beta-amd64", "latest"}}) {
    ASSERT_TRUE(PushImage(kLocalRegistryBase, name, tag).has_value());
  }
  const auto loaded = GetLoadedImages(kLocalRegistryBase);
  ASSERT_EQ(loaded.count, 3);
  // Fatal, because the lines below index into the list.
  ASSERT_EQ(loaded.images.size(), 3u);
  // Repositories in catalog order; tags in the order the registry lists them.
  EXPECT_EQ(loaded.images[0].Name, "alpha-amd64");
  EXPECT_EQ(loaded.images[1].Name, "alpha-amd64");
  EXPECT_EQ(loaded.images[2].Name, "team/beta-amd64");
  EXPECT_EQ(loaded.images[2].Version, "latest");
  // The tag order is not assumed but taken from the registry's own reply: whichever of "1.0" and
  // "2.0" appears first in the body must also come first in the inventory.
  auto tags = HttpGet("http://127.0.0.1:5000/v2/alpha-amd64/tags/list", true);
  ASSERT_TRUE(tags.has_value());
  const auto first = tags->body.find("1.0") < tags->body.find("2.0") ? "1.0" : "2.0";
  EXPECT_EQ(loaded.images[0].Version, first);
  EXPECT_EQ(loaded.images[1].Version, std::string(first) == "1.0" ? "2.0" : "1.0");
}

TEST_F(InventoryTest, MoreRepositoriesThanOnePageAreListedWhole) {
  auto reg = startRegistry();
  ASSERT_TRUE(reg);
  const int repos = 130;
  // The zero-padded numbers make text order equal to number order, so image i can be compared with
  // repo i below. Without padding "repo-10" would sort before "repo-2".
  for (int i = 0; i < repos; ++i)
    ASSERT_TRUE(PushImage(kLocalRegistryBase, fmt::format("repo-{:03d}", i), "v1").has_value()) << i;

  // The registry really pages its catalog: the first page is short and links on.
  auto first = HttpGet(kCatalogURL, true);
  // This and the next check keep the test meaningful: if the whole catalog fitted on one page, the
  // count below would prove nothing about following links.
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->nextLink.empty()) << first->body.size();

  const auto loaded = GetLoadedImages(kLocalRegistryBase);
  ASSERT_EQ(loaded.count, repos);
  for (int i = 0; i < repos; ++i) {
    EXPECT_EQ(loaded.images[i].Name, fmt::format("repo-{:03d}", i));
    EXPECT_EQ(loaded.images[i].Version, "v1");
  }
}

TEST_F(InventoryTest, RepositoryWhoseTagsCannotBeReadIsLeftOut) {
  auto reg = startRegistry();
  ASSERT_TRUE(reg);
  ASSERT_TRUE(PushImage(kLocalRegistryBase, "keep-amd64", "1").has_value());
  ASSERT_TRUE(PushImage(kLocalRegistryBase, "lost-amd64", "1").has_value());
  // Remove the tag records from storage: the catalog still names the
  // repository, its tag list now answers with an error.
  size_t removed = 0;
  // The registry's storage folder is somewhere under /tmp, so it is found by the end of its path,
  // lost-amd64/_manifests/tags.
  for (const auto& e : fs::recursive_directory_iterator("/tmp")) {
    if (e.is_directory() && e.path().filename() == "tags" && e.path().parent_path().filename() == "_manifests" &&
        e.path().parent_path().parent_path().filename() == "lost-amd64") {
      removed += fs::remove_all(e.path());
      // The loop must stop here, as the iterator stands on the directory that was just deleted and
      // would otherwise try to descend into it.
      break;
    }
  }
  // If nothing was removed the repository would still be whole, and the test would not be
  // exercising a failed tag list.
  ASSERT_GT(removed, 0u);
  const auto loaded = GetLoadedImages(kLocalRegistryBase);
  ASSERT_EQ(loaded.count, 1);
  EXPECT_EQ(loaded.images[0].Name, "keep-amd64");
}

// systemctl answers from a script (systemd does not run here); jq, git, the
// file system and the registry are real.
class RoutingRunner final : public utils::ProcessRunner {
 public:
  testing::ScriptedRunner systemctl;
  Result<utils::ProcessResult> Run(const utils::Command& cmd) override {
    // The choice goes by exact program name. Other commands run for real, which is why the stub
    // scripts in /usr/local/bin matter.
    if (cmd.program == "systemctl") return systemctl.Run(cmd);
    return utils::DefaultRunner().Run(cmd);
  }
  Result<std::unique_ptr<utils::Child>> Start(const utils::Command& cmd) override {
    return utils::DefaultRunner().Start(cmd);
  }
};

// SetUp builds a host on which every check passes apart from the registry's reachability, which a
// test gets by starting one. Each test then breaks what it is about, so the expected list holds
// just those errors.
class ValidateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_SANDBOX();
    for (const char* f : {"/usr/local/bin/docker", "/usr/local/bin/docker-compose", "/usr/local/bin/registry"}) {
      writeExecutable(f, "#!/bin/sh\nexit 0\n");
    }
    // Unlike the stubs above, this one prints a version line.
    writeExecutable("/usr/local/bin/jq", "#!/bin/sh\necho jq-1.6\n");
    for (const char* d : {"/etc/docker/registry", "/data/docker-registry", "/etc/systemd/system"}) {
      fs::create_directories(d);
    }
    // The directories have to exist by now, because opening an ofstream does not create them.
    for (const char* f :
         {"/etc/systemd/system/docker.service", "/etc/systemd/system/registry.service", "/etc/docker/daemon.json"}) {
      std::ofstream(f) << "\n";
    }
    // Names no service, so it answers for docker and registry alike. A test that needs another
    // answer for one of them adds a rule with the service name.
    runner_.systemctl.on({"systemctl", "is-active"}, {0, "active\n"});
    // Kept because a test may replace PATH; TearDown and the jq and git cases put it back.
    oldPath_ = std::getenv("PATH");
  }
  void TearDown() override {
    // The guard is repeated because gtest calls TearDown even when SetUp ended early, and the loop
    // below deletes system paths such as /etc/docker.
    KV_REQUIRE_SANDBOX();
    ::setenv("PATH", oldPath_.c_str(), 1);
    for (const char* p : {"/usr/local/bin/docker", "/usr/local/bin/docker-compose", "/usr/local/bin/registry",
                          "/usr/local/bin/jq", "/etc/docker", "/data/docker-registry",
                          "/etc/systemd/system/docker.service", "/etc/systemd/system/registry.service"}) {
      // A path that a test has already removed is no error for remove_all, and a symlink is
      // removed itself rather than its target.
      fs::remove_all(p);
    }
  }

  ValidationResult validate() { return ValidateInstallation(runner_, output_, defaultConfig()); }

  RoutingRunner runner_;
  std::ostringstream out_;
  // The order of these members matters: the sink refers to the stream and the output to the sink.
  // Both sink arguments are the same object, so out_ holds everything written.
  output::StreamSink sink_{out_};
  output::Output output_{sink_, sink_, {}};
  std::string oldPath_;
};

TEST_F(ValidateTest, EverythingInPlacePrintsNothing) {
  auto reg = startRegistry();
  ASSERT_TRUE(reg);
  const auto result = validate();
  EXPECT_TRUE(result.ok);
  EXPECT_TRUE(result.errors.empty()) << result.errors.front();
  EXPECT_EQ(out_.str(), "");
}

// No registry is started, which produces the third error. The expected order is files first, then
// services, then the registry's address, and the printed list follows the same order.
TEST_F(ValidateTest, MissingBinaryStoppedServiceAndUnreachableRegistryInOrder) {
  fs::remove("/usr/local/bin/docker");
  runner_.systemctl.on({"systemctl", "is-active", "registry"}, {3, "inactive\n"});
  const auto result = validate();
  EXPECT_FALSE(result.ok);
  const std::vector<std::string> want = {
      "Docker binary not found: /usr/local/bin/docker",
      "Registry service is not running",
      std::string("Registry is not accessible at ") + kCatalogURL,
  };
  EXPECT_EQ(result.errors, want);
  EXPECT_EQ(out_.str(),
            "\nValidation Errors:\n"
            "• Docker binary not found: /usr/local/bin/docker\n"
            "• Registry service is not running\n"
            "• Registry is not accessible at http://127.0.0.1:5000/v2/_catalog\n");
}

TEST_F(ValidateTest, EveryMissingPathIsReportedWithItsLabel) {
  auto reg = startRegistry();
  ASSERT_TRUE(reg);
  // Takes three checked paths at once: the directory itself, its registry subdirectory and
  // daemon.json. With the data directory, two unit files and three binaries that makes the nine
  // errors below.
  fs::remove_all("/etc/docker");
  fs::remove_all("/data/docker-registry");
  fs::remove("/etc/systemd/system/docker.service");
  fs::remove("/etc/systemd/system/registry.service");
  fs::remove("/usr/local/bin/docker-compose");
  fs::remove("/usr/local/bin/registry");
  // A link that leads nowhere does not count as the file.
  fs::create_symlink("/nonexistent/docker", "/usr/local/bin/docker-dangling");
  fs::remove("/usr/local/bin/docker");
  // The link now sits under the checked name. A look at the directory entry alone would find it,
  // so the first expected error shows that the link is followed to its target.
  fs::rename("/usr/local/bin/docker-dangling", "/usr/local/bin/docker");
  const auto result = validate();
  const std::vector<std::string> want = {
      "Docker binary not found: /usr/local/bin/docker",
      "Docker Compose binary not found: /usr/local/bin/docker-compose",
      "Registry binary not found: /usr/local/bin/registry",
      "Docker configuration directory not found: /etc/docker",
      "Registry configuration directory not found: /etc/docker/registry",
      "Registry data directory not found: /data/docker-registry",
      "Docker systemd service not found: /etc/systemd/system/docker.service",
      "Registry systemd service not found: /etc/systemd/system/registry.service",
      "Docker daemon configuration file not found: /etc/docker/daemon.json",
  };
  EXPECT_EQ(result.errors, want);
}

// Two conditions must hold: exit code 0 and output that is exactly "active" once surrounding
// blanks are trimmed. So "  active  " with code 0 passes, "active" with code 3 fails, and
// "activating" fails even with code 0.
TEST_F(ValidateTest, ServiceCountsAsRunningOnlyWhenExactlyActive) {
  auto reg = startRegistry();
  ASSERT_TRUE(reg);
  struct Case {
    testing::ScriptedRunner::Reply reply;
    bool running;
  } cases[] = {
      {{0, "active\n"}, true},      {{0, "  active  "}, true}, {{3, "active\n"}, false},   {{3, "inactive\n"}, false},
      {{0, "activating\n"}, false}, {{0, ""}, false},          {{0, "", {}, true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.output);
    // A new runner for each row keeps the rules of earlier rows from answering, and the registry
    // is fixed as active so that docker alone decides the result.
    RoutingRunner runner;
    runner.systemctl.on({"systemctl", "is-active", "registry"}, {0, "active\n"});
    runner.systemctl.on({"systemctl", "is-active", "docker"}, c.reply);
    std::ostringstream text;
    output::StreamSink sink(text);
    output::Output out(sink, sink, {});
    const auto result = ValidateInstallation(runner, out, defaultConfig());
    if (c.running) {
      EXPECT_TRUE(result.ok);
    } else {
      EXPECT_EQ(result.errors, std::vector<std::string>{"Docker service is not running"});
    }
  }
}

TEST_F(ValidateTest, JqAndGitProblems) {
  auto reg = startRegistry();
  ASSERT_TRUE(reg);
  // The jq rows tell two failures apart: a file without execute bits is passed over in the PATH
  // search, while one that runs and exits with 2 is reported with the path where it was found. In
  // the git row PATH still contains /usr/local/bin, so jq is found and git is the only error.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> want;
  } cases[] = {
      {"jq missing", [] { fs::remove("/usr/local/bin/jq"); }, {"jq binary not found in PATH"}},
      {"jq without execute bits is not found",
       [] { writeExecutable("/usr/local/bin/jq", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write); },
       {"jq binary not found in PATH"}},
      {"jq failing",
       [] { writeExecutable("/usr/local/bin/jq", "#!/bin/sh\nexit 2\n"); },
       {"jq binary found at /usr/local/bin/jq but not executable"}},
      {"git not on PATH",
       [] { ::setenv("PATH", "/usr/local/bin", 1); },
       {"Git is not properly installed or accessible"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous row's change to jq and PATH, so that the rows do not add up.
    writeExecutable("/usr/local/bin/jq", "#!/bin/sh\necho jq-1.6\n");
    ::setenv("PATH", oldPath_.c_str(), 1);
    c.arrange();
    const auto result = validate();
    EXPECT_EQ(result.errors, c.want);
  }
}

// The whole check with nothing scripted: the registry started as a service
// by the sandbox's systemctl, Docker's service never started.
TEST_F(ValidateTest, RealServicesThroughSystemctl) {
  // Overwriting is needed because SetUp has already put a stub script at this path.
  fs::copy_file(ts::BundleArchDir() + "/registry", "/usr/local/bin/registry", fs::copy_options::overwrite_existing);
  fs::permissions("/usr/local/bin/registry", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  std::ofstream("/etc/docker/registry/config.yml")
      << "version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n    rootdirectory: /data/docker-registry\n"
      << "http:\n  addr: 127.0.0.1:5000\n";
  // Replaces the blank unit file from SetUp. The one for docker stays blank and is not started,
  // hence the single error expected below.
  std::ofstream("/etc/systemd/system/registry.service")
      << "[Unit]\nDescription=Docker Registry\n\n[Service]\n"
      << "ExecStart=/usr/local/bin/registry serve /etc/docker/registry/config.yml\n\n[Install]\n"
      << "WantedBy=multi-user.target\n";
  ASSERT_TRUE(utils::RunChecked(utils::DefaultRunner(), {.program = "systemctl", .args = {"start", "registry"}}));

  std::ostringstream text;
  output::StreamSink sink(text);
  output::Output out(sink, sink, {});
  // Uses the default runner instead of runner_, so the systemctl answers are real too.
  const auto result = ValidateInstallation(utils::DefaultRunner(), out, defaultConfig());
  EXPECT_EQ(result.errors, std::vector<std::string>{"Docker service is not running"});
  EXPECT_EQ(text.str(), "\nValidation Errors:\n• Docker service is not running\n");

  // The checks above are non-fatal, so this line is reached even when they fail, and port 5000 is
  // given back for the tests that follow.
  ASSERT_TRUE(utils::RunChecked(utils::DefaultRunner(), {.program = "systemctl", .args = {"stop", "registry"}}));
}

TEST_F(ValidateTest, RegistryThatRefusesTheRequestIsNotAccessible) {
  auto reg = startRegistry({.user = "kv", .password = "kv-test-pw"});
  ASSERT_TRUE(reg);
  // Shows that the registry is up and answers 401, so the error below comes from the refused
  // request and not from a failed connection.
  ASSERT_EQ(ts::HttpGet(kCatalogURL).status, 401);
  const auto result = validate();
  EXPECT_EQ(result.errors, std::vector<std::string>{std::string("Registry is not accessible at ") + kCatalogURL});
}

// Runs before the bundle's tools are put on PATH: the sandbox hides the
// host's docker, docker-compose, registry and jq.
TEST(VersionsTest, MissingToolsGiveEmptyVersions) {
  KV_REQUIRE_SANDBOX();
  const auto v = GetDependencyVersions();
  EXPECT_EQ(v.DockerVersion, "");
  EXPECT_EQ(v.ComposeVersion, "");
  EXPECT_EQ(v.RegistryVersion, "");
  EXPECT_EQ(v.JQVersion, "");
  // Git is not among the hidden tools, so its version must still be found while the others are
  // empty.
  EXPECT_NE(v.GitVersion, "");
}

TEST(VersionsTest, InstalledToolsAnswer) {
  KV_REQUIRE_SANDBOX();
  // Has to come before GetDependencyVersions, which would otherwise find the tools missing as in
  // the test above.
  auto dir = ts::UseBundleBinaries();
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  const auto v = GetDependencyVersions();
  // "Docker version 20.10.24+dfsg1, build 297e128"
  auto client = ts::RunOutput("docker", {"--version"});
  ASSERT_TRUE(client.has_value()) << client.error().message();
  std::string word, clientVersion;
  // The version is the third word. For the line quoted above that is "20.10.24+dfsg1,", and the
  // next line drops the comma.
  std::istringstream(*client) >> word >> word >> clientVersion;
  if (clientVersion.ends_with(",")) clientVersion.pop_back();
  EXPECT_FALSE(v.DockerVersion.empty());
  EXPECT_EQ(v.DockerVersion, clientVersion);  // the client's, with no engine running
  // A leading digit means that a "v" prefix has been stripped. The cast is needed because isdigit
  // is undefined for negative char values.
  EXPECT_TRUE(!v.ComposeVersion.empty() && std::isdigit(static_cast<unsigned char>(v.ComposeVersion[0])))
      << v.ComposeVersion;
  // The bundle's docker-compose prints its libraries' versions on further
  // lines; a report row holds one line.
  for (const std::string* text : {&v.DockerVersion, &v.ComposeVersion, &v.RegistryVersion, &v.JQVersion, &v.GitVersion})
    EXPECT_EQ(text->find('\n'), std::string::npos) << *text;
  EXPECT_EQ(v.RegistryVersion.find("2.8"), 0u) << v.RegistryVersion;
  EXPECT_TRUE(v.JQVersion.starts_with("1.")) << v.JQVersion;
  EXPECT_TRUE(v.GitVersion.starts_with("2.")) << v.GitVersion;
}

// Leading words, a "v" and the "jq-" prefix are dropped, and the number ends before a comma, but a
// suffix such as "+dfsg1" belongs to it. A line without a number gives "" rather than its last
// word.
TEST(VersionsTest, TheNumberIsTakenFromEachWording) {
  const std::pair<const char*, const char*> cases[] = {
      {"Docker Compose version v2.29.7", "2.29.7"},
      {"docker-compose version 1.29.2, build unknown", "1.29.2"},
      {"Docker version 20.10.24+dfsg1, build 297e128", "20.10.24+dfsg1"},
      {"jq-1.7.1", "1.7.1"},
      {"version unknown", ""},
      {"", ""},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(VersionNumber(line), want) << line;
}

}  // namespace
}  // namespace kv::report

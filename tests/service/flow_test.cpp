// The install and uninstall flows over a scripted host: each step's work is
// one command of a scripted runner, its files live in a folder of the test,
// and the host's facts are answers. What runs after a failure, the exit
// status, the closing screen, the JSON document and the host record are read
// back without root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "internal/core/bundle_manifest.hpp"
#include "internal/core/bundle_verify.hpp"
#include "internal/pkg/record/record.hpp"
#include "internal/pkg/signing/ed25519.hpp"
#include "internal/pkg/utils/digest.hpp"
#include "internal/pkg/utils/files.hpp"
#include "internal/service/bundle_check.hpp"
#include "internal/pkg/utils/interrupt_exit.hpp"
#include "internal/pkg/utils/signals.hpp"
#include "internal/service/install_flow.hpp"
#include "internal/service/recorder.hpp"
#include "internal/service/uninstall.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/scripted_runner.hpp"

namespace kv::service {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const char* const kInstallSteps[] = {"Installing Docker",   "Installing Docker Compose",
                                     "Installing Registry", "Installing Jq",
                                     "Configure Env",       "Loading Images"};

std::string slug(std::string name) {
  for (char& c : name) c = c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// A folder of the test, a scripted runner, a ready host and an output that
// writes plain lines into strings, with a clock that moves a second a call.
struct ScriptedHost {
  ScriptedHost() {
    std::string tmpl = (fs::temp_directory_path() / "kv-flow-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    fs::create_directories(root_ / config::kArchFolder / "images");
    (void)config_.Validate();
    config_.Docker.DataRoot = (root_ / "engine").string();
    config_.Registry.DataPath = (root_ / "registry-data").string();
    for (const std::string f : {config_.DockerArchiveName(), std::string("docker-compose"), std::string("registry"),
                                std::string("jq"), std::string("images/mysql-amd64#8.0.37.tar")})
      std::ofstream(root_ / config::kArchFolder / f) << "contents of " << f;

    seams_.runner = &runner_;
    seams_.host.isRoot = [this] { return root; };
    seams_.host.machine = [] { return std::string(config::kArchFolder); };
    seams_.host.freeSpace = [](const std::string&) { return std::pair<std::uint64_t, std::uint64_t>{1ull << 40, 1}; };
    seams_.host.portListener = [this](int port) -> std::optional<utils::PortListener> {
      if (port != takenPort) return std::nullopt;
      return utils::PortListener{4242, "nginx", "/usr/sbin/nginx"};
    };
    seams_.host.cgroupsMounted = [] { return true; };
    seams_.host.systemdPresent = [] { return true; };
    seams_.host.programInstalled = [](const std::string&) { return false; };
    seams_.clock = [this] { return display::TimePoint{} + std::chrono::seconds(++ticks_); };
    seams_.output = &output_;
    seams_.recordPath = (root_ / "state" / "host.json").string();
  }
  ~ScriptedHost() { fs::remove_all(root_); }
  ScriptedHost(const ScriptedHost&) = delete;

  // The engine's step writes its unit, which the record then names.
  fs::path fileOf(const std::string& step) const {
    return root_ / "made" / (step == "Installing Docker" ? "docker.service" : slug(step));
  }

  // Each step runs "install <step>" and, when that succeeds, writes its one
  // file: what it claimed before it ran.
  InstallParts installParts() {
    InstallParts p{.config = config_, .seams = seams_};
    p.offline = true;
    p.bundleDir = (root_ / config::kArchFolder).string();
    for (const char* name : kInstallSteps) {
      InstallStep step{name, "failed to " + slug(name), {}, nullptr};
      step.footprint.files = {fileOf(name).string()};
      step.footprint.folders = {{(root_ / "made").string(), ""}};
      step.call = [this, name]() -> Status {
        if (interruptAt == name) ::kill(::getpid(), SIGINT), ::pause();
        KV_TRY(utils::RunChecked(runner_, {.program = "install", .args = {name}}));
        fs::create_directories(root_ / "made");
        std::ofstream(fileOf(name)) << name;
        return {};
      };
      p.steps.push_back(step);
    }
    p.facts = [](display::Progress&) { return std::vector<record::Program>{{"jq", "/usr/bin/jq", "1.7"}}; };
    p.validate = [this] {
      core::ValidationResult r;
      if (!utils::RunChecked(runner_, {.program = "validate"})) r.errors.push_back("Docker: not running");
      r.ok = r.errors.empty();
      return r;
    };
    p.status = [] { return nlohmann::ordered_json{{"components", "..."}, {"ok", true}}; };
    p.fingerprint = [this] {
      std::string names;
      for (const char* name : kInstallSteps) names += fs::exists(fileOf(name)) ? "1" : "0";
      return nlohmann::ordered_json(names);
    };
    p.units = {"docker", "registry"};
    return p;
  }

  std::vector<std::string> ran() const { return runner_.commandLines(); }

  fs::path root_;
  config::Config config_;
  testing::ScriptedRunner runner_;
  Seams seams_;
  std::ostringstream screen_, err_;  // standard output and standard error
  output::StreamSink outSink_{screen_}, errSink_{err_};
  output::Output output_{outSink_, errSink_, {}, {.mode = output::Mode::Plain}};
  int ticks_ = 0;
  bool root = true;
  int takenPort = 0;
  std::string interruptAt;
};

// The commands of the first n install steps, then the validation when every
// step passed.
std::vector<std::string> installCommands(int n) {
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) lines.push_back(std::string("install ") + kInstallSteps[i]);
  return lines;
}

TEST(InstallFlow, RunsEveryStepThenValidatesAndRecordsWhatItMade) {
  ScriptedHost h;
  auto outcome = RunInstallJSON(h.installParts());
  ASSERT_TRUE(outcome.status) << outcome.status.error().message();
  auto lines = installCommands(6);
  lines.push_back("validate");
  EXPECT_THAT(h.ran(), ElementsAreArray(lines));
  EXPECT_EQ(outcome.document["changed"], true);
  EXPECT_EQ(outcome.document["ok"], true);
  EXPECT_THAT(h.screen_.str(), HasSubstr("[7/7] Validating Installation: Completed (1.0s)"));

  auto saved = record::Load(h.seams_.recordPath);
  ASSERT_TRUE(saved && *saved);
  const auto& r = **saved;
  ASSERT_EQ(r.files.size(), 6u);
  for (const auto& f : r.files) {
    EXPECT_FALSE(f.existedBefore) << f.path;
    EXPECT_FALSE(f.sha256.empty()) << f.path;
  }
  // Only a unit the install wrote: no registry.service was made here.
  EXPECT_EQ(r.units, (std::vector<std::string>{"docker"}));
  ASSERT_EQ(r.programs.size(), 1u);
  EXPECT_EQ(r.programs[0].version, "1.7");
}

// Step i fails: nothing after it runs, the error names it, the closing
// screen says why under it, and the document tells each step's fate.
TEST(InstallFlow, AFailingStepStopsTheInstallThere) {
  for (int failing = 0; failing <= 6; ++failing) {
    ScriptedHost h;
    SCOPED_TRACE("failing step " + std::to_string(failing));
    const bool validation = failing == 6;
    if (validation)
      h.runner_.on({"validate"}, {.exitCode = 1});
    else
      h.runner_.on({"install", kInstallSteps[failing]}, {.exitCode = 1});

    auto outcome = RunInstallJSON(h.installParts());
    ASSERT_FALSE(outcome.status);
    const std::string expected =
        validation ? "installation validation failed" : "failed to " + slug(kInstallSteps[failing]) + ": exit status 1";
    EXPECT_EQ(outcome.status.error().message(), expected);

    auto lines = installCommands(validation ? 6 : failing + 1);
    if (validation) lines.push_back("validate");
    EXPECT_THAT(h.ran(), ElementsAreArray(lines));

    const auto& steps = outcome.document["steps"];
    ASSERT_EQ(steps.size(), 7u);
    for (int i = 0; i < 7; ++i) {
      const char* want = i < failing ? "done" : i == failing ? "failed" : "not run";
      EXPECT_EQ(steps[i]["status"], want) << "step " << i;
    }
    EXPECT_EQ(steps[failing]["message"], expected);
    EXPECT_EQ(outcome.document["changed"], failing > 0);
    EXPECT_EQ(outcome.document["ok"], false);
    EXPECT_THAT(h.screen_.str(),
                HasSubstr(fmt::format("[{}/7] {}: Failed", failing + 1,
                                      validation ? "Validating Installation" : kInstallSteps[failing])));
    EXPECT_THAT(h.screen_.str(), HasSubstr(validation ? "Docker: not running" : expected));
  }
}

// An interrupt in the middle of step i ends the process with 128 + 2; the
// record saved before the step already holds what it may write, so a later
// uninstall knows what was there before.
TEST(InstallFlow, AnInterruptLeavesARecordOfEveryStepItStarted) {
  for (int at = 0; at < 6; ++at) {
    ScriptedHost h;
    SCOPED_TRACE(kInstallSteps[at]);
    h.interruptAt = kInstallSteps[at];
    EXPECT_EXIT(
        {
          utils::InstallSignalHub();
          utils::TakeChargeOfInterrupts();
          (void)RunInstall(h.installParts());
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(128 + SIGINT), "");
    auto saved = record::Load(h.seams_.recordPath);
    ASSERT_TRUE(saved && *saved);
    std::vector<std::string> claimed;
    for (const auto& f : (*saved)->files) claimed.push_back(f.path);
    EXPECT_EQ(claimed.size(), static_cast<std::size_t>(at + 1));
    EXPECT_EQ(claimed.back(), h.fileOf(kInstallSteps[at]).string());
    for (int later = at; later < 6; ++later) EXPECT_FALSE(fs::exists(h.fileOf(kInstallSteps[later]))) << later;
  }
}

TEST(InstallFlow, ARefusedHostRunsNoStepAndNamesEveryProblem) {
  ScriptedHost h;
  h.root = false;
  h.takenPort = h.config_.Registry.Port;
  auto outcome = RunInstallJSON(h.installParts());
  ASSERT_FALSE(outcome.status);
  EXPECT_THAT(outcome.status.error().message(),
              HasSubstr("2 problem(s) found before installing (nothing was changed): "));
  EXPECT_THAT(outcome.status.error().message(), HasSubstr("nginx (pid 4242)"));
  EXPECT_THAT(h.err_.str(), HasSubstr("The host is not ready for the installation:\n  - "));
  EXPECT_THAT(h.ran(), IsEmpty());
  EXPECT_FALSE(fs::exists(h.seams_.recordPath));
  for (const auto& step : outcome.document["steps"]) EXPECT_EQ(step["status"], "not run");
  EXPECT_EQ(outcome.document["changed"], false);

  // The plan shows the steps and refuses the same way.
  auto planned = PlanInstall(h.installParts());
  EXPECT_FALSE(planned);
  EXPECT_THAT(h.screen_.str(), HasSubstr("Installing Docker"));
  EXPECT_THAT(h.ran(), IsEmpty());
}

// The offline bundle is verified before the first step, with the mode and
// keys of the configuration; what it found goes to the audit log and the
// JSON document, and a refusal runs nothing.
TEST(InstallFlow, TheBundleIsVerifiedBeforeAnyStepInEachMode) {
  struct Case {
    const char* name;
    const char* mode;
    bool sign, trustKey;
    bool installs;
    const char* audited;  // the line's result
    const char* said;     // on the error stream
  };
  const Case cases[] = {
      {"unsigned, always", "always", false, false, false, "refused", "the bundle is not signed"},
      {"unsigned, keys configured", "if-signed", false, true, false, "refused", "trusted keys are configured"},
      {"signed by a trusted key", "if-signed", true, true, true, "ok", ""},
      {"signed, key not trusted", "if-signed", true, false, false, "refused", "cannot be checked"},
      {"unsigned, never", "never", false, false, true, "ok", "Warning: signature checks are off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost h;
    const std::string dir = (h.root_ / config::kArchFolder).string(), keys = (h.root_ / "trusted").string();
    auto manifest = core::DescribeBundle(dir, config::kArchFolder, h.config_);
    ASSERT_TRUE(manifest) << manifest.error().message();
    ASSERT_TRUE(core::WriteManifest(dir, *manifest));
    ASSERT_TRUE(core::WriteKeyPair((h.root_ / "release").string()));
    if (c.sign) ASSERT_TRUE(core::SignBundle(dir, (h.root_ / "release").string()));
    fs::create_directories(keys);
    if (c.trustKey) fs::copy_file(h.root_ / "release.pub", keys + "/release.pub");
    h.config_.Bundle.Verify = c.mode;

    std::vector<nlohmann::ordered_json> audited;
    InstallParts p = h.installParts();
    p.verifyBundle = [&](bool) { return CheckBundle(h.config_, dir, config::kArchFolder, {.keysDir = keys}); };
    p.audit = [&](const nlohmann::ordered_json& line) { audited.push_back(line); };
    auto outcome = RunInstallJSON(p);

    EXPECT_EQ(outcome.status.has_value(), c.installs) << (outcome.status ? "" : outcome.status.error().message());
    EXPECT_EQ(h.ran().empty(), !c.installs);
    ASSERT_EQ(audited.size(), 1u);
    EXPECT_EQ(audited[0]["result"], c.audited);
    EXPECT_EQ(audited[0]["mode"], c.mode);
    EXPECT_EQ(outcome.document["bundle"]["mode"], c.mode);
    EXPECT_EQ(outcome.document["bundle"]["manifest"],
              utils::Sha256Digest(utils::ReadFile(dir + "/" + core::kManifestFile).value_or("")));
    if (c.sign && c.trustKey) {
      EXPECT_EQ(outcome.document["bundle"]["signature"], "valid");
      EXPECT_EQ(outcome.document["bundle"]["key"]["fingerprint"],
                signing::Fingerprint(utils::ReadFile((h.root_ / "release.pub").string()).value_or("")).value_or("?"));
    }
    if (*c.said) EXPECT_THAT(h.err_.str(), HasSubstr(c.said));
  }
}

TEST(InstallFlow, TheDryRunShowsTheBundleVerificationAndAuditsNothing) {
  ScriptedHost h;
  const std::string dir = (h.root_ / config::kArchFolder).string();
  auto manifest = core::DescribeBundle(dir, config::kArchFolder, h.config_);
  ASSERT_TRUE(manifest);
  ASSERT_TRUE(core::WriteManifest(dir, *manifest));
  std::ofstream(dir + "/unlisted") << "x";
  int audited = 0;
  InstallParts p = h.installParts();
  p.verifyBundle = [&](bool dryRun) {
    EXPECT_TRUE(dryRun);
    return CheckBundle(h.config_, dir, config::kArchFolder, {.keysDir = (h.root_ / "none").string()});
  };
  p.audit = [&](const nlohmann::ordered_json&) { ++audited; };
  EXPECT_FALSE(PlanInstall(p));
  EXPECT_THAT(h.screen_.str(), HasSubstr("Bundle verification:\n  Mode                 if-signed\n"));
  EXPECT_THAT(h.err_.str(), HasSubstr("unlisted is not listed in the manifest"));
  EXPECT_EQ(audited, 0);
  EXPECT_THAT(h.ran(), IsEmpty());
}

TEST(InstallFlow, AnUnreadableRecordStopsItUnlessForced) {
  ScriptedHost h;
  fs::create_directories(fs::path(h.seams_.recordPath).parent_path());
  std::ofstream(h.seams_.recordPath) << "{ not json";
  auto refused = RunInstall(h.installParts());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("install --force starts a new record"));
  EXPECT_THAT(h.ran(), IsEmpty());

  auto parts = h.installParts();
  parts.force = true;
  EXPECT_TRUE(RunInstall(parts));
  auto saved = record::Load(h.seams_.recordPath);
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->files.size(), 6u);
}

}  // namespace
}  // namespace kv::service

namespace kv::service {
namespace {

const char* const kUninstallSteps[] = {"Stopping Application", "Uninstalling Registry", "Uninstalling Docker Compose",
                                       "Uninstalling jq",      "Uninstalling Docker",   "Uninstalling Git",
                                       "Cleaning Up"};

// An install's record in the test's folder: the engine's program and data
// folder, git installed by the tool and the crontab line; beside them a
// program of the operator's that no record names.
struct InstalledHost : ScriptedHost {
  InstalledHost() {
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "engine" / "containers");
    config_.Docker.BinRoot = (root_ / "bin").string();
    config_.Registry.BinPath = (root_ / "bin").string();
    std::ofstream(program()) << "engine";
    std::ofstream(registryProgram()) << "registry";
    std::ofstream(operatorProgram()) << "the operator's";
    record::HostRecord r;
    for (const fs::path& made : {program(), registryProgram()})
      r.files.push_back({.path = made.string(), .existedBefore = false, .sha256 = DigestOf(made.string())});
    r.folders.push_back({.path = (root_ / "engine").string(), .existedBefore = false, .role = kEngineData});
    r.folders.push_back({.path = (root_ / "bin").string(), .existedBefore = true});
    r.packages = {"git"};
    r.cronLine = "0 0 * * * logrotate";
    EXPECT_TRUE(record::Save(seams_.recordPath, r));
  }

  fs::path program() const { return root_ / "bin" / "dockerd"; }
  fs::path registryProgram() const { return root_ / "bin" / "registry"; }
  fs::path operatorProgram() const { return root_ / "bin" / "backup-tool"; }

  // Each component runs "uninstall <what>"; the engine's also removes the
  // programs it may.
  UninstallParts uninstallParts() {
    UninstallParts p{.config = config_, .log = log_, .seams = seams_};
    auto run = [this](std::string what) {
      return [this, what](auto&&...) -> Status {
        if (interruptAt == what) ::kill(::getpid(), SIGINT), ::pause();
        return utils::RunChecked(runner_, {.program = "uninstall", .args = {what}});
      };
    };
    p.stopApp = run("application");
    p.removeRegistry = run("registry");
    p.removeCompose = run("compose");
    p.removeJQ = run("jq");
    p.removeDocker = [this, run](const core::RemovalPolicy& may) -> Status {
      KV_TRY(run("docker")());
      for (const auto& path : {program(), operatorProgram()})
        if (may(path.string())) fs::remove(path);
      return {};
    };
    p.removeGit = run("git");
    p.removeProfileBlock = run("profile");
    p.removeCronLine = run("crontab");
    p.unitsAreOurs = [] { return false; };
    return p;
  }

  testing::RecordingLogger log_;
};

std::vector<std::string> uninstallCommands() {
  return {"uninstall application", "uninstall registry", "uninstall compose", "uninstall jq",
          "uninstall docker",      "uninstall git",      "uninstall crontab"};
}

TEST(UninstallFlow, RemovesWhatTheRecordSaysAndNothingElse) {
  InstalledHost h;
  auto parts = h.uninstallParts();
  ASSERT_TRUE(RunUninstall(parts, false));
  EXPECT_THAT(h.ran(), ElementsAreArray(uninstallCommands()));
  EXPECT_FALSE(fs::exists(h.program()));
  EXPECT_FALSE(fs::exists(h.root_ / "engine"));
  EXPECT_TRUE(fs::exists(h.operatorProgram()));
  // Done with: the record and its folder go.
  EXPECT_FALSE(fs::exists(fs::path(h.seams_.recordPath).parent_path()));
  EXPECT_THAT(h.screen_.str(), HasSubstr("[7/7] Cleaning Up: Completed"));
}

// The record's own folder, made by the install, goes with the record: the
// closing screen does not call it kept.
TEST(UninstallFlow, TheRecordsFolderGoesWithTheRecordAndIsNotCalledKept) {
  InstalledHost h;
  auto r = record::Load(h.seams_.recordPath);
  ASSERT_TRUE(r && *r);
  // As the install records it: a plain folder it made.
  (*r)->folders.push_back({.path = fs::path(h.seams_.recordPath).parent_path().string(), .existedBefore = false});
  ASSERT_TRUE(record::Save(h.seams_.recordPath, **r));
  auto parts = h.uninstallParts();
  ASSERT_TRUE(RunUninstall(parts, false));
  EXPECT_FALSE(fs::exists(fs::path(h.seams_.recordPath).parent_path()));
  EXPECT_THAT(h.screen_.str(), Not(HasSubstr("it holds files korvanta did not make")));
}

// On a host where the tool made nothing, another engine may answer: no step
// runs any command, and no step fails.
TEST(UninstallFlow, WithNothingOfOursNoCommandRuns) {
  InstalledHost h;
  fs::remove(h.seams_.recordPath);
  fs::remove(h.program());
  auto parts = h.uninstallParts();
  ASSERT_TRUE(RunUninstall(parts, false));
  EXPECT_THAT(h.ran(), IsEmpty());
  EXPECT_THAT(h.screen_.str(), HasSubstr("Nothing to remove"));
  EXPECT_THAT(h.screen_.str(), Not(HasSubstr("Failed")));
  EXPECT_TRUE(fs::exists(h.operatorProgram()));
}

// The record holds only part of the platform (the host's own engine or
// registry was there and kept): the steps of what the tool did not install
// run nothing, so the other engine's containers and service stay.
TEST(UninstallFlow, AComponentTheToolDidNotInstallIsLeftAlone) {
  struct Case {
    const char* made;  // the only one of the two programs the record keeps
    const char* leaves;
    const char* skipped;
  };
  for (const Case& c : {Case{"registry", "Leaving Docker: korvanta did not install it", "uninstall docker"},
                        Case{"dockerd", "Leaving the registry: korvanta did not install it", "uninstall registry"}}) {
    SCOPED_TRACE(c.made);
    InstalledHost h;
    auto r = record::Load(h.seams_.recordPath);
    ASSERT_TRUE(r && *r);
    std::erase_if((*r)->files, [&](const record::FileEntry& f) { return fs::path(f.path).filename() != c.made; });
    ASSERT_EQ((*r)->files.size(), 1u);
    ASSERT_TRUE(record::Save(h.seams_.recordPath, **r));
    auto parts = h.uninstallParts();
    ASSERT_TRUE(RunUninstall(parts, false));
    EXPECT_THAT(h.ran(), Not(Contains(c.skipped)));
    EXPECT_THAT(h.ran(), Contains("uninstall application"));
    EXPECT_THAT(h.log_.messages(), Contains(c.leaves));
  }
}

// Every step runs whatever the one before did; the failure is named on the
// closing screen and in the error.
TEST(UninstallFlow, AFailingStepDoesNotStopTheOthers) {
  const char* const failing[] = {"application", "registry", "compose", "jq", "docker", "git", "crontab"};
  for (int i = 0; i < 7; ++i) {
    InstalledHost h;
    SCOPED_TRACE(kUninstallSteps[i]);
    h.runner_.on({"uninstall", failing[i]}, {.exitCode = 1});
    auto parts = h.uninstallParts();
    auto result = RunUninstall(parts, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "1 of 7 steps failed");
    EXPECT_THAT(h.ran(), ElementsAreArray(uninstallCommands()));
    EXPECT_THAT(h.screen_.str(), HasSubstr(fmt::format("[{}/7] {}: Failed", i + 1, kUninstallSteps[i])));
    EXPECT_THAT(h.screen_.str(), HasSubstr("exit status 1"));
    EXPECT_TRUE(fs::exists(h.operatorProgram()));
  }
}

// Killed at any step, the uninstall leaves the record as it was: run again,
// it finishes the job.
TEST(UninstallFlow, AnInterruptKeepsTheRecordForTheNextRun) {
  const char* const at[] = {"application", "registry", "compose", "jq", "docker", "git", "crontab"};
  for (const char* step : at) {
    InstalledHost h;
    SCOPED_TRACE(step);
    h.interruptAt = step;
    EXPECT_EXIT(
        {
          utils::InstallSignalHub();
          utils::TakeChargeOfInterrupts();
          auto parts = h.uninstallParts();
          (void)RunUninstall(parts, false);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(128 + SIGINT), "");
    auto kept = record::Load(h.seams_.recordPath);
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->files.size(), 2u);

    h.interruptAt.clear();
    auto parts = h.uninstallParts();
    EXPECT_TRUE(RunUninstall(parts, false));
    EXPECT_FALSE(fs::exists(h.program()));
    EXPECT_TRUE(fs::exists(h.operatorProgram()));
  }
}

// A record someone else could have edited says nothing of what is the
// tool's: a folder added to it as one the tool made stays, and nothing else
// goes either.
TEST(UninstallFlow, ARecordOthersCouldWriteRemovesNothing) {
  const std::pair<const char*, std::function<void(const fs::path& record)>> cases[] = {
      {"record written by anyone", [](const fs::path& r) { ::chmod(r.c_str(), 0666); }},
      {"folder written by anyone", [](const fs::path& r) { ::chmod(r.parent_path().c_str(), 0777); }},
  };
  for (const auto& [name, loosen] : cases) {
    InstalledHost h;
    SCOPED_TRACE(name);
    fs::create_directories(h.root_ / "victim");
    std::ofstream(h.root_ / "victim" / "own.txt") << "not korvanta's";
    auto r = record::Load(h.seams_.recordPath);
    ASSERT_TRUE(r && *r);
    (*r)->folders.push_back({.path = (h.root_ / "victim").string(), .existedBefore = false, .role = kConfigFolder});
    ASSERT_TRUE(record::Save(h.seams_.recordPath, **r));
    loosen(h.seams_.recordPath);

    auto parts = h.uninstallParts();
    auto refused = RunUninstall(parts, false);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), HasSubstr("not to be trusted"));
    EXPECT_THAT(refused.error().message(), HasSubstr("nothing was removed"));
    EXPECT_THAT(h.ran(), IsEmpty());
    EXPECT_TRUE(fs::exists(h.root_ / "victim" / "own.txt"));
    EXPECT_TRUE(fs::exists(h.program()));
    EXPECT_THAT(PlannedUninstall(parts, false), IsEmpty());
  }
}

TEST(UninstallFlow, ADamagedRecordStopsItBeforeAnyStepUnlessForced) {
  InstalledHost h;
  std::ofstream(h.seams_.recordPath, std::ios::trunc) << "{ damaged";
  auto parts = h.uninstallParts();
  auto refused = RunUninstall(parts, false);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr(h.seams_.recordPath));
  EXPECT_THAT(refused.error().message(), HasSubstr("nothing was removed"));
  EXPECT_THAT(h.ran(), IsEmpty());

  // Forced, it knows nothing by name on a host whose units are not the
  // tool's: nothing of it is there, so no step runs a command (another
  // engine may answer), nothing of the operator's goes, the damaged record
  // does.
  EXPECT_TRUE(RunUninstall(parts, true));
  EXPECT_THAT(h.ran(), IsEmpty());
  EXPECT_TRUE(fs::exists(h.program()));
  EXPECT_TRUE(fs::exists(h.operatorProgram()));
  EXPECT_FALSE(fs::exists(h.seams_.recordPath));
}

}  // namespace
}  // namespace kv::service

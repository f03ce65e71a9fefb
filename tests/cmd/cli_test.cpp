// The executable as an operator runs it, in an empty working folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/pkg/utils/system.hpp"
#include "tests/support/own_program.hpp"

namespace fs = std::filesystem;
using kv::utils::Output;

namespace {

struct Outcome {
  int status;
  std::string out, err;
};

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kv-cli-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    const char* build = std::getenv("KV_BUILD_DIR");
    exe_ = (fs::path(build ? build : ".") / "korvanta").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  Outcome run(std::vector<std::string> args) {
    auto r = kv::utils::defaultRunner().run(kv::testing::OwnProgram({.program = exe_,
                                                                     .args = std::move(args),
                                                                     .stdoutMode = Output::Capture,
                                                                     .stderrMode = Output::Capture,
                                                                     .workDir = dir_.string()}));
    EXPECT_TRUE(r);
    return {r->exitCode, r->out, r->err};
  }
  void writeConfig(const std::string& text) {
    fs::create_directories(dir_ / "configs");
    std::ofstream(dir_ / "configs" / "config.yaml") << text;
  }

  fs::path dir_;
  std::string exe_;
};

}  // namespace

TEST_F(CliTest, RootPrintsBannerBoxAndHelpAndWritesDefaults) {
  Outcome r = run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("\n██╗")) << r.out.substr(0, 40);
  EXPECT_NE(r.out.find(std::string(63, '*')), std::string::npos);
  EXPECT_NE(r.out.find("Korvanta is a comprehensive tool"), std::string::npos);
  // Help lists commands alphabetically.
  auto app = r.out.find("  app "), deps = r.out.find("  deps "), install = r.out.find("  install "),
       report = r.out.find("  report "), uninstall = r.out.find("  uninstall ");
  EXPECT_LT(app, deps);
  EXPECT_LT(deps, install);
  EXPECT_LT(install, report);
  EXPECT_LT(report, uninstall);
  ASSERT_TRUE(fs::exists(dir_ / "configs" / "config.yaml"));
  EXPECT_FALSE(fs::exists(dir_ / "logs"));  // nothing logged without -v
}

TEST_F(CliTest, BrokenConfigurationFailsEveryInvocationAndIsLeftAlone) {
  const std::string text = "log:\n  level: INFO\n";
  writeConfig(text);
  Outcome r = run({"--help"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Failed to load config: config validation failed: invalid log configuration: invalid log level\n");
  std::ifstream in(dir_ / "configs" / "config.yaml");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), text);

  writeConfig("registry:\n  port: letters\n");
  EXPECT_EQ(run({"report"}).status, 1);
}

TEST_F(CliTest, ConfigFlagNamesTheFileThatIsRead) {
  Outcome r = run({"--config", "other/conf.yaml"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::exists(dir_ / "other" / "conf.yaml"));
  EXPECT_FALSE(fs::exists(dir_ / "configs" / "config.yaml"));

  fs::create_directories(dir_ / "bad");
  std::ofstream(dir_ / "bad" / "c.yaml") << "log:\n  format: yaml\n";
  Outcome bad = run({"--config=bad/c.yaml", "app"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("invalid log format"), std::string::npos);
}

TEST_F(CliTest, ArgumentRules) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string inOut;  // expected on standard output
  } cases[] = {
      {{"app", "compose"}, 1, "requires at least 1 arg(s), only received 0"},
      {{"install", "extra"}, 1, "unknown command \"extra\" for \"korvanta install\""},
      {{"report", "extra"}, 1, "unknown command \"extra\" for \"korvanta report\""},
      {{"bogus"}, 1, "unknown command \"bogus\""},
      {{"--bogus-flag"}, 1, "--bogus-flag"},
      {{"app", "start", "--", "--no-such-flag"}, 1, "Error: unknown flag: --no-such-flag"},
      {{"app"}, 0, "Application management commands for building"},
      {{"deps"}, 0, "Dependency management commands for installing"},
      {{"help", "app", "reload"}, 0, "This command reads database credentials"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.status, c.status) << joined << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.inOut), std::string::npos) << joined << "\n" << r.out;
  }
}

TEST_F(CliTest, LeafFailureIsAFatalLineWithTheCommandsText) {
  // No docker-compose.yml here, so listing the application cannot succeed.
  Outcome r = run({"-v", "app", "ps", "--offline"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\x1b[0;0;31mFATAL\x1b[0m"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Failed to show application status: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"app\": \"korvanta\""), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ / "logs" / "korvanta.log"));
}

TEST_F(CliTest, VersionNamesBuildArchitectureAndLibrariesWithoutAConfiguration) {
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  for (const auto& args : {std::vector<std::string>{"--version"}, std::vector<std::string>{"version"}}) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    EXPECT_TRUE(r.out.starts_with("korvanta version ")) << r.out;
    EXPECT_NE(r.out.find("linux/" + std::string(u.machine)), std::string::npos) << r.out;
    EXPECT_THAT(r.out, ::testing::ContainsRegex("git commit: +[0-9a-f]{7,}|git commit: +unknown"));
    EXPECT_THAT(r.out, ::testing::ContainsRegex("built: +[0-9]{4}-[0-9]{2}-[0-9]{2}"));
    for (const char* lib : {"curl", "OpenSSL", "libarchive", "yaml-cpp", "MariaDB Connector/C", "zlib"}) {
      EXPECT_THAT(r.out, ::testing::ContainsRegex(std::string("\n +") + lib + " +[0-9]")) << lib;
    }
  }
  // A bare host: no configuration is written for it.
  EXPECT_FALSE(fs::exists(dir_ / "configs"));
}

TEST_F(CliTest, AReaderThatWentAwayDoesNotKillTheTool) {
  // The reader (true) is gone before the tool writes its help page: the
  // write fails, and the tool is not killed by SIGPIPE (status 141).
  auto tool = kv::testing::OwnProgram({.program = exe_, .args = {"--help"}});
  std::vector<std::string> args = {"-c", "{ sleep 0.3; exec \"$@\"; } | true; echo \"${PIPESTATUS[0]}\"", "bash",
                                   tool.program};
  args.insert(args.end(), tool.args.begin(), tool.args.end());
  auto r = kv::utils::defaultRunner().run(
      {.program = "bash", .args = args, .stdoutMode = Output::Capture, .workDir = dir_.string()});
  ASSERT_TRUE(r);
  EXPECT_NE(r->out, "141\n");
  EXPECT_EQ(r->out, "0\n");
}

TEST_F(CliTest, AnInterruptedCommandEndsWith128PlusTheSignalEveryTime) {
  // A docker-compose whose followed log runs until it is stopped.
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  const fs::path following = dir_ / "following";
  std::ofstream(bin / "docker-compose") << "#!/bin/sh\n"
                                           "if [ \"$1\" = logs ]; then echo $$ >'"
                                        << following.string() << ".tmp' && mv '" << following.string() << ".tmp' '"
                                        << following.string()
                                        << "'; exec sleep 30; fi\n"
                                           "exit 0\n";
  fs::permissions(bin / "docker-compose", fs::perms(0755));
  const char* path = std::getenv("PATH");
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    fs::remove(following);
    auto child = kv::utils::defaultRunner().start(
        kv::testing::OwnProgram({.program = exe_,
                                 .args = {"app", "compose", "logs", "-f", "app"},
                                 .stdoutMode = Output::Discard,
                                 .stderrMode = Output::Discard,
                                 .workDir = dir_.string(),
                                 .extraEnv = {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}}}));
    ASSERT_TRUE(child);
    for (int i = 0; i < 300 && !fs::exists(following); ++i) ::usleep(20000);
    ASSERT_TRUE(fs::exists(following)) << "the log was never followed";
    pid_t follower = 0;
    std::ifstream(following) >> follower;
    ASSERT_GT(follower, 0);
    (*child)->kill(sig);
    auto ended = (*child)->wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->termSignal, 0) << sig;
    EXPECT_EQ(ended->exitCode, 128 + sig) << sig;
    // The tool's own child went with it, not left to run on its own.
    EXPECT_NE(::kill(follower, 0), 0) << "docker-compose logs outlived the tool on signal " << sig;
  }
}

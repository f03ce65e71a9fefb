// The configuration as the command line finds, shows and checks it.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <optional>
#include <sstream>

#include "tests/cmd/cli_fixture.hpp"

namespace fs = std::filesystem;
using kv::testing::CliTest;
using kv::testing::Outcome;

// The flag is tried before the command, after it and between "app" and its subcommand, in both the
// spaced and the "=" form. The folder exists on disk, so those cases show that a path which merely
// exists is not enough.
TEST_F(CliTest, AConfigFlagMustNameAReadableFileAndNothingIsCreatedForIt) {
  fs::create_directories(dir_ / "folder");
  struct Case {
    std::vector<std::string> args;
    std::string named;  // the path the error names
  } cases[] = {
      {{"--config", "other/conf.yaml", "report"}, "other/conf.yaml"},
      {{"report", "--config=missing.yaml"}, "missing.yaml"},
      {{"app", "--config", "folder", "ps"}, "folder"},
      {{"config", "view", "--config", "missing.yaml"}, "missing.yaml"},
      {{"config", "validate", "--config", "folder"}, "folder"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    const std::string joined = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 1) << joined;
    // One newline in all means the error is a single line, with no usage text after it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << joined << "\n" << r.err;
    // The space after the path makes the match end at the whole name, so a longer path would not
    // pass.
    EXPECT_TRUE(r.err.starts_with("Error: config file " + c.named + " ")) << joined << "\n" << r.err;
  }
  // Neither the named path, nor its parent folder, nor the default configs and logs folders may
  // appear as a side effect of the failed runs.
  EXPECT_FALSE(fs::exists(dir_ / "other"));
  EXPECT_FALSE(fs::exists(dir_ / "missing.yaml"));
  EXPECT_FALSE(fs::exists(dir_ / "configs"));
  EXPECT_FALSE(fs::exists(dir_ / "logs"));

  // A file that is there is the one read; given twice, the later one.
  std::ofstream(dir_ / "mine.yaml") << "registry:\n  port: 6000\n";
  // In the second command the first flag names a file that does not exist, so success shows that
  // only the later one counts. Port 6000 differs from the default of 5000, so it can only have
  // come from mine.yaml.
  for (const auto& args :
       {std::vector<std::string>{"config", "view", "--config", "mine.yaml"},
        std::vector<std::string>{"--config", "missing.yaml", "config", "view", "--config=mine.yaml"}}) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(YAML::Load(r.out)["registry"]["port"].as<int>(), 6000);
  }
}

TEST_F(CliTest, ABrokenConfigurationStopsCommandsButNotTheirHelp) {
  // The level is wrong only by its case: "debug" passes as valid in a later test, while "INFO" is
  // refused.
  const std::string text = "log:\n  level: INFO\n";
  writeConfig(text);
  Outcome r = run({"report"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(
      r.err.starts_with("Error: failed to load config configs/config.yaml: config validation failed: "
                        "invalid log configuration: invalid log level"))
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  // The refused file must stay byte for byte as it was, not be repaired or replaced with defaults.
  EXPECT_EQ(read(dir_ / "configs" / "config.yaml"), text);
  // The broken file is still in place here, so help has to work without a valid configuration.
  EXPECT_EQ(run({"report", "--help"}).status, 0);
}

TEST_F(CliTest, ConfigViewPrintsTheEffectiveConfigurationWithSecretsMaskedAndWritesNothing) {
  const std::string text =
      "download:\n  registry_password: s3cret-Pa55\napp:\n  db_password: Db-Pass-1\nregistry:\n  port: 6000\n";
  struct Case {
    std::optional<std::string> file;  // configs/config.yaml, or none yet
    int port;
    std::string masked;  // what each password shows
  } cases[] = {{text, 6000, "********"}, {std::nullopt, 5000, ""}};
  for (const auto& c : cases) {
    // Clears what the previous case wrote; otherwise the case without a file would read the first
    // one's configuration.
    fs::remove_all(dir_ / "configs");
    if (c.file) writeConfig(*c.file);
    const auto before = c.file ? fs::last_write_time(dir_ / "configs" / "config.yaml") : fs::file_time_type{};
    Outcome r = run({"config", "view"});
    ASSERT_EQ(r.status, 0) << r.err;
    YAML::Node shown = YAML::Load(r.out);
    EXPECT_EQ(shown["registry"]["port"].as<int>(), c.port);
    // Neither case sets the version, so this value has to come from the defaults.
    EXPECT_EQ(shown["registry"]["version"].as<std::string>(), "2.8.3");  // defaults filled in
    EXPECT_EQ(shown["download"]["registry_password"].as<std::string>(), c.masked);
    EXPECT_EQ(shown["app"]["db_password"].as<std::string>(), c.masked);
    // Searching the whole output for a piece of each password also catches a leak outside the two
    // masked keys.
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
    EXPECT_EQ(r.out.find("Db-Pass"), std::string::npos);
    if (c.file) {
      EXPECT_EQ(read(dir_ / "configs" / "config.yaml"), *c.file);
      // An unchanged time catches a rewrite with the same bytes, which comparing the text alone
      // would miss.
      EXPECT_EQ(fs::last_write_time(dir_ / "configs" / "config.yaml"), before);
    } else {
      EXPECT_FALSE(fs::exists(dir_ / "configs"));
    }
    EXPECT_FALSE(fs::exists(dir_ / "logs"));
  }
}

TEST_F(CliTest, ConfigValidateNamesEveryBadKeyOnItsOwnLine) {
  // The keys are listed in the order their lines are expected. The first file has three faults in
  // two sections, port 70000 being above the TCP limit of 65535, so checking must go on past the
  // first bad key.
  struct Case {
    std::string file;
    std::vector<std::string> keys;  // one line of standard error each; none: valid
  } cases[] = {
      {"log:\n  level: INFO\n  format: yaml\nregistry:\n  port: 70000\n", {"log.level", "log.format", "registry.port"}},
      {"registry:\n  port: letters\nsystem:\n  required_deps: []\n", {"registry.port", "system.required_deps"}},
      {"registry:\n  port: 6000\nlog:\n  level: debug\n", {}},
  };
  for (const auto& c : cases) {
    writeConfig(c.file);
    Outcome r = run({"config", "validate"});
    EXPECT_EQ(r.status, c.keys.empty() ? 0 : 1) << c.file << r.err;
    EXPECT_EQ(r.out, c.keys.empty() ? "configuration is valid\n" : "") << c.file;
    std::vector<std::string> lines;
    std::istringstream err(r.err);
    for (std::string line; std::getline(err, line);) lines.push_back(line);
    // This has to be an ASSERT: the loop below indexes c.keys by line number, and extra lines
    // would run past its end.
    ASSERT_EQ(lines.size(), c.keys.size()) << c.file << r.err;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with("configs/config.yaml: ")) << lines[i];
      EXPECT_NE(lines[i].find(c.keys[i]), std::string::npos) << lines[i];
    }
    EXPECT_EQ(read(dir_ / "configs" / "config.yaml"), c.file);
  }
}

// Two kilobytes of aliases stand for a billion nodes; checking the file key
// by key must not expand them, whatever the memory at hand.
TEST_F(CliTest, ConfigValidateOfAnAliasBombFailsInBoundedMemory) {
  // x0 holds nine scalars and each later level holds nine aliases of the one before, as in "x1:
  // &x1 [*x0, *x0, ...]". Fully expanded, x9 alone would be 9^10, or 3,486,784,401 scalars.
  std::string bomb = "registry:\n  port: 5000\nx0: &x0 [x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level <= 9; ++level) {
    bomb += "x" + std::to_string(level) + ": &x" + std::to_string(level) + " [";
    for (int i = 0; i < 9; ++i) bomb += (i ? ", *x" : "*x") + std::to_string(level - 1);
    bomb += "]\n";
  }
  writeConfig(bomb);
  const bool emulated = std::getenv("KV_EMULATOR") != nullptr && *std::getenv("KV_EMULATOR") != '\0';
  kv::utils::Command cmd = kv::testing::OwnProgram({.program = exe_, .args = {"config", "validate"}});
  if (!emulated) {  // an emulator needs more address space for itself
    // The limit is in KiB, so 262144 is 256 MiB. After the -c script, "capped" becomes $0 and the
    // program with its arguments becomes "$@". The exec replaces the shell, so the signal and exit
    // code seen below are the program's own. The program's path must be copied here before the
    // next line overwrites it with bash.
    cmd.args.insert(cmd.args.begin(), {"-c", "ulimit -v 262144 && exec \"$@\"", "capped", cmd.program});
    cmd.program = "bash";
  }
  cmd.stdoutMode = kv::utils::Output::Capture;
  cmd.stderrMode = kv::utils::Output::Capture;
  // The command is run without the fixture's run(), so the folder holding configs has to be given
  // here.
  cmd.workDir = dir_.string();
  auto r = kv::utils::DefaultRunner().Run(cmd);
  ASSERT_TRUE(r) << r.error().message();
  // Running out of memory could end in a signal, so the test asks for an ordinary exit with status
  // 1, and then for the message that names aliases as the reason.
  EXPECT_EQ(r->termSignal, 0) << r->err;
  EXPECT_EQ(r->exitCode, 1) << r->err;
  EXPECT_NE(r->err.find("aliases (*name) are not allowed in the configuration"), std::string::npos) << r->err;
}

// Commands that only read leave the folder they run in as it was, when they
// fail too: a bundle's own folder, or read-only media, is never written.
TEST_F(CliTest, CommandsThatOnlyReadWriteNoConfigurationAndNoLog) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // The cases share one folder and nothing is cleaned between them, so a folder left by one
  // command would fail the later checks too. The last case covers a command that fails.
  for (const Case& c : {Case{{"backup", "list"}, 0}, Case{{"app", "releases"}, 0}, Case{{"app", "ps", "--help"}, 0},
                        Case{{"bundle", "verify", "no-such-bundle"}, 1}}) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "configs")) << ::testing::PrintToString(c.args);
    EXPECT_FALSE(fs::exists(dir_ / "logs")) << ::testing::PrintToString(c.args);
  }
}

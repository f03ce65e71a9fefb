// The command line as an operator meets it: usage errors, help, completion,
// the manual page, pass-through, failures, version and interrupts.
#include <gmock/gmock.h>
#include <sys/utsname.h>

#include <algorithm>
#include <csignal>
#include <sstream>

#include "tests/cmd/cli_fixture.hpp"
#include "internal/core/project.hpp"
#include "tests/support/files.hpp"

namespace fs = std::filesystem;
using kv::testing::CliTest;
using kv::testing::Outcome;
using kv::utils::Output;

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
  // A bare run also leaves a default configuration behind. SetUp gave this test an empty folder,
  // so the file can only come from the run above.
  ASSERT_TRUE(fs::exists(dir_ / "configs" / "config.yaml"));
  EXPECT_FALSE(fs::exists(dir_ / "logs"));  // nothing logged without -v
}

TEST_F(CliTest, UsageErrorsAreOneLineAndWhereToFindHelp) {
  struct Case {
    std::vector<std::string> args;
    // Compared for equality, not searched for, so a second message, a missing suggestion or a
    // changed line break fails the case. The last line names the deepest command that was
    // recognised: a bad flag before app ps points at app ps, not at the root.
    std::string err;  // all of standard error
  } cases[] = {
      {{"instal"},
       "Error: unknown command \"instal\" for \"korvanta\"\n\nDid you mean this?\n\tinstall\n\n"
       "See 'korvanta --help'.\n"},
      {{"app", "strat"},
       "Error: unknown command \"strat\" for \"korvanta app\"\n\nDid you mean this?\n\tstart\n\n"
       "See 'korvanta app --help'.\n"},
      {{"help", "instal"},
       "Error: unknown command \"instal\" for \"korvanta\"\n\nDid you mean this?\n\tinstall\n\n"
       "See 'korvanta --help'.\n"},
      {{"bogus"}, "Error: unknown command \"bogus\" for \"korvanta\"\nSee 'korvanta --help'.\n"},
      {{"install", "extra"},
       "Error: unknown command \"extra\" for \"korvanta install\"\nSee 'korvanta install --help'.\n"},
      {{"report", "--", "extra"},
       "Error: unknown command \"extra\" for \"korvanta report\"\nSee 'korvanta report --help'.\n"},
      {{"install", "--offlin"}, "Error: unknown flag: --offlin\nSee 'korvanta install --help'.\n"},
      {{"--bogus-flag", "app", "ps"}, "Error: unknown flag: --bogus-flag\nSee 'korvanta app ps --help'.\n"},
      {{"--config"}, "Error: flag needs an argument: --config\nSee 'korvanta --help'.\n"},
      // --help after `compose` goes to docker-compose, so the pointer is `help`.
      {{"app", "compose"}, "Error: requires at least 1 arg(s), only received 0\nSee 'korvanta help app compose'.\n"},
      {{"completion", "ksh"},
       "Error: unsupported shell \"ksh\": use bash, zsh or fish\nSee 'korvanta completion --help'.\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    const std::string joined = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 1) << joined;
    EXPECT_EQ(r.err, c.err) << joined;
    // Nothing may reach standard output, or a script that pipes the tool's output would take the
    // error text for data.
    EXPECT_EQ(r.out, "") << joined;
  }
  // All cases share one folder, so this single check after the loop covers every one of them.
  EXPECT_FALSE(fs::exists(dir_ / "configs"));  // a command line that cannot run reads nothing
}

// The words docker-compose got after the project's own (-p,
// --project-directory, -f), one a line.
std::string afterProject(const std::string& handed) {
  std::vector<std::string> words;
  std::istringstream in(handed);
  for (std::string w; std::getline(in, w);) words.push_back(w);
  // Skips leading pairs of flag and value, and stops at the first other word, so a -f or -p that
  // the operator typed after the subcommand is kept. For -p, demo, -f, /w/compose.yaml, ps, -v the
  // index goes 0, 2, 4 and the result is "ps\n-v\n". The bound i + 1 keeps a flag without a value
  // from being skipped past the end.
  std::size_t i = 0;
  while (i + 1 < words.size() && (words[i] == "-p" || words[i] == "--project-directory" || words[i] == "-f")) i += 2;
  std::string out;
  for (; i < words.size(); ++i) out += words[i] + "\n";
  return out;
}

TEST_F(CliTest, ToolFlagsStandBeforeComposeAndEverythingAfterItIsHandedOn) {
  const auto path = recordingCompose();
  // One case passes --config configs/config.yaml, so that file has to exist. Being empty, it
  // leaves the settings at their defaults.
  writeConfig("");
  kv::testsupport::WriteAll((dir_ / "compose.yaml").string(), "services:\n  web:\n    image: nginx\n");
  struct Case {
    std::vector<std::string> args;
    std::string handed;  // docker-compose's arguments, one a line
    // Tells whose flag -v was. Before compose it belongs to the tool, which then logs to standard
    // output; after compose, or after "--", it is handed on and the tool stays quiet.
    bool verbose;
  } cases[] = {
      {{"-v", "app", "compose", "ps"}, "ps\n", true},
      {{"app", "-v", "compose", "ps"}, "ps\n", true},
      {{"app", "compose", "-v"}, "-v\n", false},
      {{"app", "compose", "up", "-d", "--build"}, "up\n-d\n--build\n", false},
      {{"app", "--config", "configs/config.yaml", "compose", "ps", "--config", "x"}, "ps\n--config\nx\n", false},
      {{"app", "compose", "--", "logs"}, "--\nlogs\n", false},
      // "--" ends the tool's flags: what follows is a service name.
      {{"app", "ps", "--", "-v", "web"}, "ps\n-v\nweb\n", false},
      {{"app", "ps", "web", "-v"}, "ps\nweb\n", true},
  };
  for (const auto& c : cases) {
    // Without this, a case in which docker-compose is not started would read the arguments of the
    // case before it and could pass. With the file gone, read returns an empty string and the
    // comparison fails.
    fs::remove(dir_ / "argv");
    Outcome r = run(c.args, {path});
    const std::string joined = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 0) << joined << "\n" << r.err;
    const std::string handed = read(dir_ / "argv");
    EXPECT_EQ(afterProject(handed), c.handed) << joined;
    // afterProject drops the project's own flags, so they are checked here on the full text: the
    // compose file found in the working folder must be the one passed with -f.
    EXPECT_THAT(handed, ::testing::HasSubstr("-f\n" + (dir_ / "compose.yaml").string() + "\n")) << joined;
    // Both directions are checked: INFO has to appear when verbose is true and has to be absent
    // when it is false.
    EXPECT_EQ(r.out.find("INFO") != std::string::npos, c.verbose) << joined << "\n" << r.out;
  }
}

TEST_F(CliTest, HelpShowsTheNamedCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string shown;  // on standard output
  } cases[] = {
      {{"help"}, "Korvanta is a comprehensive tool"},
      {{"-h"}, "Korvanta is a comprehensive tool"},
      {{"help", "app"}, "Application management commands for building"},
      {{"app"}, "Application management commands for building"},
      {{"deps"}, "Dependency management commands for installing"},
      {{"help", "app", "reload"}, "Runs every SQL file of the app directory against the project's database"},
      {{"app", "reload", "--help"}, "Runs every SQL file of the app directory against the project's database"},
      {{"help", "config", "view"}, "Usage:\n  korvanta config view [flags]\n"},
      {{"help", "app", "compose"}, "Usage:\n  korvanta app compose [command] [args...]\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    const std::string joined = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 0) << joined << "\n" << r.err;
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << joined << "\n" << r.out;
    // Asking for help on a command must give that command's page, not the page of help itself.
    EXPECT_EQ(r.out.find("Help provides help for any command"), std::string::npos) << joined;
    EXPECT_EQ(r.out.find("██"), std::string::npos) << joined;  // the banner is the bare root's only
  }
}

TEST_F(CliTest, EveryCommandsHelpListsTheGlobalFlags) {
  // Walks the tree through the help pages themselves.
  std::vector<std::vector<std::string>> pending = {{}}, seen;
  while (!pending.empty()) {
    std::vector<std::string> path = pending.back();
    pending.pop_back();
    seen.push_back(path);
    // `help` rather than --help, which `app compose` hands on.
    std::vector<std::string> args = {"help"};
    args.insert(args.end(), path.begin(), path.end());
    Outcome r = run(args);
    const std::string joined = ::testing::PrintToString(path);
    ASSERT_EQ(r.status, 0) << joined;
    // The root is exempt from the heading but not from the two flag checks below, which apply to
    // every page.
    if (!path.empty()) EXPECT_NE(r.out.find("\nGlobal Flags:\n"), std::string::npos) << joined << "\n" << r.out;
    EXPECT_NE(r.out.find("-v, --verbose"), std::string::npos) << joined;
    EXPECT_NE(r.out.find("--config FILE"), std::string::npos) << joined;
    auto list = r.out.find("Available Commands:\n");
    // A page without this list belongs to a command with no subcommands, so the walk has nothing
    // to add.
    if (list == std::string::npos) continue;
    // 20 is the length of "Available Commands:\n", so reading starts at the first entry of the
    // list.
    std::istringstream lines(r.out.substr(list + 20));
    // Entries are indented by two spaces; the first line that is not, such as a blank one, ends
    // the list.
    for (std::string line; std::getline(lines, line) && line.starts_with("  ");) {
      std::vector<std::string> sub = path;
      // The name runs from column 2 to the next space. In "  app   Application" that space is at
      // 5, so 5 - 2 = 3 characters are taken, giving app.
      sub.push_back(line.substr(2, line.find(' ', 2) - 2));
      pending.push_back(sub);
    }
  }
  // A lower bound, so the walk cannot pass by finding no subcommands at all. Adding commands does
  // not break it; losing some may.
  EXPECT_GE(seen.size(), 24u);  // the root, 5 groups and tool commands, and their subcommands
}

TEST_F(CliTest, CompletionScriptsCoverTheCommandTree) {
  for (const std::string shell : {"bash", "zsh", "fish"}) {
    Outcome r = run({"completion", shell});
    ASSERT_EQ(r.status, 0) << shell << r.err;
    for (const char* word : {"install", "uninstall", "report", "app",      "deps", "config",  "completion",
                             "build",   "compose",   "create", "init",     "ps",   "reload",  "restart",
                             "start",   "stop",      "update", "validate", "view", "offline", "verbose"}) {
      EXPECT_NE(r.out.find(word), std::string::npos) << shell << ": " << word;
    }
    // The manual page command is hidden, so no shell may offer it.
    EXPECT_EQ(r.out.find("__man"), std::string::npos) << shell;
    // Saved under the shell's name because the bash checks below load completion.bash from the
    // working folder.
    std::ofstream(dir_ / ("completion." + shell)) << r.out;
  }
  // Runs a script in dir_, so the relative file name resolves. If bash cannot be started the
  // result is empty, which matches none of the expected texts.
  auto bash = [&](const std::string& script) {
    auto r = kv::utils::DefaultRunner().Run(
        {.program = "bash", .args = {"-c", script}, .stdoutMode = Output::Capture, .workDir = dir_.string()});
    EXPECT_TRUE(r);
    return r ? r->out : "";
  };
  // The -n option parses the script without running it, so a syntax error shows up here and not as
  // an odd completion result below.
  EXPECT_EQ(bash("bash -n completion.bash && echo ok"), "ok\n");
  struct Case {
    std::string line;  // the command line, the last word being completed
    std::string offered;
  } cases[] = {
      {"korvanta app st", "start stop"},
      {"korvanta install --of", "--offline"},
      {"korvanta -v --config c.yaml deps u", "uninstall update"},
      {"korvanta completion f", "fish"},
  };
  for (const auto& c : cases) {
    // Sets by hand what bash sets when Tab is pressed. "korvanta app st" splits into three words,
    // so COMP_CWORD is 2 and st is the word to complete; the function fills COMPREPLY, and echo
    // joins it with spaces into "start stop". The case with --config c.yaml shows that a flag's
    // value is not taken for a command.
    EXPECT_EQ(bash("source completion.bash; read -ra COMP_WORDS <<<'" + c.line +
                   "'; COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); __korvanta_complete; echo \"${COMPREPLY[*]}\""),
              c.offered + "\n")
        << c.line;
  }
}

TEST_F(CliTest, ManualPageIsGeneratedFromTheCommandTree) {
  Outcome r = run({"__man"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(".TH KORVANTA 1 ")) << r.out.substr(0, 80);
  // In roff a plain hyphen may be set as a typographic one, so the page writes \- in flags, and
  // the C++ literals double each backslash. The entries sample commands with and without
  // arguments, flags with and without a value, and a closing section.
  for (const char* entry : {".SS \"korvanta install\"", ".SS \"korvanta app start [service...]\"",
                            ".SS \"korvanta config validate\"", ".SS \"korvanta deps update\"", ".B \\-\\-offline",
                            ".B \\-v, \\-\\-verbose", ".B \\-\\-config FILE", ".SH EXIT STATUS"}) {
    EXPECT_NE(r.out.find(entry), std::string::npos) << entry;
  }
  EXPECT_EQ(run({"help"}).out.find("__man"), std::string::npos);  // hidden
  std::ofstream(dir_ / "korvanta.1") << r.out;
  // Where groff is not installed the first half succeeds and the check passes without it.
  // Otherwise -ww turns all warnings on and -z drops the formatted page, so standard error holds
  // the complaints alone.
  auto groff =
      kv::utils::DefaultRunner().Run({.program = "sh",
                                      .args = {"-c", "! command -v groff >/dev/null || groff -man -ww -z korvanta.1"},
                                      .stdoutMode = Output::Capture,
                                      .stderrMode = Output::Capture,
                                      .workDir = dir_.string()});
  ASSERT_TRUE(groff);
  EXPECT_EQ(groff->exitCode, 0);
  EXPECT_EQ(groff->err, "");  // no roff warnings
}

TEST_F(CliTest, AFailingCommandIsOneSentenceOnStderrAndAFatalLineInTheLog) {
  // No docker-compose on PATH: the status listing of the project cannot
  // start it.
  fs::create_directories(dir_ / "empty");
  kv::testsupport::WriteAll((dir_ / "compose.yaml").string(), "services: {}\n");
  // PATH is replaced by one empty folder, so the lookup fails even on a machine that has
  // docker-compose. The -v is needed for the log file that is read at the end.
  Outcome r = run({"-v", "app", "ps"}, {{"PATH", (dir_ / "empty").string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: Failed to show application status: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("not found in $PATH: run `korvanta install` first\n")) << r.err;
  // One line feed in all, and ends_with above puts it at the end, so the error is a single line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  // The fatal record goes to the log file alone; on the console the operator would otherwise read
  // the same failure twice, even with -v.
  EXPECT_EQ(r.out.find("FATAL"), std::string::npos) << r.out;
  const std::string log = read(dir_ / "logs" / "korvanta.log");
  EXPECT_NE(log.find("FATAL"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to show application status: "), std::string::npos) << log;
  EXPECT_NE(log.find("\"app\": \"korvanta\""), std::string::npos) << log;
}

TEST_F(CliTest, StderrIsColouredOnlyOnATerminalThatAsksForIt) {
  // script(1) gives the tool a terminal; env sets the rest exactly.
  struct Case {
    std::vector<std::string> env;
    bool terminal;
    bool coloured;
    std::vector<std::string> flags = {};
  } cases[] = {
      {{"TERM=xterm"}, true, true},   {{"TERM=xterm", "NO_COLOR="}, true, false},    {{"TERM=dumb"}, true, false},
      {{"TERM=xterm"}, false, false}, {{"TERM=xterm"}, true, false, {"--no-color"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> toolArgs = c.flags;
    // A misspelt command is the shortest way to an error message, and it needs neither a
    // configuration nor docker-compose.
    toolArgs.push_back("instal");
    auto tool = kv::testing::OwnProgram({.program = exe_, .args = toolArgs});
    // Both script -c and sh -c take one string, so each word is put in single quotes and joined to
    // survive the shell's splitting.
    std::string command = "'" + tool.program + "'";
    for (const auto& a : tool.args) command += " '" + a + "'";
    // An inherited NO_COLOR would spoil the cases that expect colour, so it is removed first. The
    // assignments of the case follow, and "NO_COLOR=" shows that the variable counts even when its
    // value is empty.
    std::vector<std::string> args = {"-u", "NO_COLOR"};
    args.insert(args.end(), c.env.begin(), c.env.end());
    if (c.terminal) {
      // The q option leaves out script's own messages and e passes on the command's status; the
      // typescript goes to /dev/null, while the terminal's text still reaches the captured output.
      args.insert(args.end(), {"script", "-qec", command, "/dev/null"});
    } else {
      // Only standard output is captured, so the error is redirected into it. That makes both
      // streams a pipe, which is the case without a terminal.
      args.insert(args.end(), {"sh", "-c", command + " 2>&1"});
    }
    auto r = kv::utils::DefaultRunner().Run(
        {.program = "env", .args = args, .stdoutMode = Output::Capture, .workDir = dir_.string()});
    ASSERT_TRUE(r);
    EXPECT_NE(r->out.find("unknown command"), std::string::npos) << r->out;
    const std::string at = ::testing::PrintToString(c.env) + ::testing::PrintToString(c.flags) +
                           (c.terminal ? " on a terminal" : " piped");
    if (c.coloured) {
      // Colour 31 is red and 0 resets it, so just the word Error: is coloured and the message
      // itself stays plain.
      EXPECT_TRUE(r->out.starts_with("\x1b[31mError:\x1b[0m unknown command")) << at << "\n" << r->out;
    } else {
      EXPECT_EQ(r->out.find('\x1b'), std::string::npos) << at << "\n" << r->out;
    }
  }
}

TEST_F(CliTest, VersionNamesBuildArchitectureAndLibrariesWithoutAConfiguration) {
  // The kernel's machine name gives the expected architecture, for example linux/x86_64, so the
  // test is not tied to one platform.
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  for (const auto& args : {std::vector<std::string>{"--version"}, std::vector<std::string>{"version"}}) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    EXPECT_TRUE(r.out.starts_with("korvanta version ")) << r.out;
    EXPECT_NE(r.out.find("linux/" + std::string(u.machine)), std::string::npos) << r.out;
    // A build outside a repository has no commit to name, so unknown is accepted beside a hash of
    // seven or more hex digits.
    EXPECT_THAT(r.out, ::testing::ContainsRegex("git commit: +[0-9a-f]{7,}|git commit: +unknown"));
    EXPECT_THAT(r.out, ::testing::ContainsRegex("built: +[0-9]{4}-[0-9]{2}-[0-9]{2}"));
    for (const char* lib : {"curl", "OpenSSL", "Nettle", "libarchive", "yaml-cpp", "MariaDB Connector/C", "zlib"}) {
      // The line feed and spaces tie the name to the start of an indented line, and the digit
      // after it requires a version, not just a mention.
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
  // The sleep gives true time to exit, so the pipe has no reader when the tool writes. The word
  // bash after the script becomes $0, which leaves the program and its arguments as "$@". With
  // exec the tool replaces the subshell, so PIPESTATUS[0] is the tool's own status.
  std::vector<std::string> args = {"-c", "{ sleep 0.3; exec \"$@\"; } | true; echo \"${PIPESTATUS[0]}\"", "bash",
                                   tool.program};
  args.insert(args.end(), tool.args.begin(), tool.args.end());
  auto r = kv::utils::DefaultRunner().Run(
      {.program = "bash", .args = args, .stdoutMode = Output::Capture, .workDir = dir_.string()});
  ASSERT_TRUE(r);
  EXPECT_NE(r->out, "141\n");
  EXPECT_EQ(r->out, "0\n");
}

TEST_F(CliTest, AnInterruptedCommandEndsWith128PlusTheSignalEveryTime) {
  // A docker-compose that records each call and whose followed log runs
  // until it is stopped.
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  const fs::path following = dir_ / "following";
  const fs::path calls = dir_ / "calls";
  // The stub pads its arguments with spaces so that logs matches as a whole word. It writes its
  // process id to a temporary name and renames it, so following appears complete and is not read
  // while still empty. Because of exec, sleep keeps that id, and the id is therefore that of the
  // process that goes on running.
  std::ofstream(bin / "docker-compose") << "#!/bin/sh\n"
                                           "echo \"$*\" >>'"
                                        << calls.string()
                                        << "'\n"
                                           "case \" $* \" in *\" logs \"*) echo $$ >'"
                                        << following.string() << ".tmp' && mv '" << following.string() << ".tmp' '"
                                        << following.string()
                                        << "'; exec sleep 30;; esac\n"
                                           "exit 0\n";
  fs::permissions(bin / "docker-compose", fs::perms(0755));
  // A project to take down, were the tool to do that on an interrupt.
  std::ofstream(dir_ / "docker-compose.yml") << "services: {}\n";
  const char* path = std::getenv("PATH");
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // Both files are removed for each signal: an old following would end the wait too early, and
    // calls is appended to, so it would still hold the line of the round before.
    fs::remove(following);
    fs::remove(calls);
    auto child = kv::utils::DefaultRunner().Start(
        kv::testing::OwnProgram({.program = exe_,
                                 .args = {"app", "compose", "logs", "-f", "app"},
                                 .stdoutMode = Output::Discard,
                                 .stderrMode = Output::Discard,
                                 .workDir = dir_.string(),
                                 .extraEnv = {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}}}));
    ASSERT_TRUE(child);
    // Waits at most 300 times 20 ms, 6 seconds, until the stub is running. A signal sent earlier
    // could arrive before the tool has started its child, and the test would then check something
    // else.
    for (int i = 0; i < 300 && !fs::exists(following); ++i) ::usleep(20000);
    ASSERT_TRUE(fs::exists(following)) << "the log was never followed";
    pid_t follower = 0;
    std::ifstream(following) >> follower;
    ASSERT_GT(follower, 0);
    (*child)->Kill(sig);
    auto ended = (*child)->Wait();
    ASSERT_TRUE(ended);
    // No terminating signal means that the tool caught it and exited by itself. The status then
    // tells which one it was: 143 for SIGTERM (15), 130 for SIGINT (2) and 129 for SIGHUP (1).
    EXPECT_EQ(ended->termSignal, 0) << sig;
    EXPECT_EQ(ended->exitCode, 128 + sig) << sig;
    // The tool's own child went with it, not left to run on its own.
    EXPECT_NE(::kill(follower, 0), 0) << "docker-compose logs outlived the tool on signal " << sig;
    // Following the log of a running application must not take it down.
    const std::string project = "-p " + kv::core::ComposeProjectName(dir_.string()) + " --project-directory " +
                                dir_.string() + " -f " + (dir_ / "docker-compose.yml").string() + " ";
    // Equality with a single line shows that docker-compose was called once. A call of any kind
    // made on the way out would add a second line.
    EXPECT_EQ(read(calls), project + "logs -f app\n") << sig;
  }
}

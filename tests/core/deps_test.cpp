// OS package dependencies through the package-manager stand-ins of the
// sandbox. Each call of a stand-in is recorded; a per-package exit status
// lets one package be "installed" or fail while its neighbours do not.
//
// Run with `--probe OPERATION` the binary instead performs one operation
// with a fixed configuration and prints its log lines and result: the test
// runs it as an unprivileged user to see the refusal.
#include "internal/core/deps.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/recording_logger.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;

// The wrapper script below spells this path out again, so the two must change together.
const fs::path kRecorder = "/run/kv-recorder";
const fs::path kWrappers = "/tmp/kv-deps-bin";
// Covers the managers that install and also dpkg and rpm, which answer whether a package is
// present. A program left out of this list would run without reaching all.log.
const char* kPrograms[] = {"apt-get", "dpkg", "dnf", "yum", "rpm", "pacman"};

// After the program name come the arguments for install, remove and update. The package name is
// added at the end of the first two, so package a gives "apt-get install -y a" here, while update
// runs as it stands.
const utils::PackageManager kAptGet{"apt-get", {"install", "-y"}, {"remove", "-y"}, {"update"}};
const utils::PackageManager kDnf{"dnf", {"install", "-y"}, {"remove", "-y"}, {"update", "-y"}};
const utils::PackageManager kYum{"yum", {"install", "-y"}, {"remove", "-y"}, {"update", "-y"}};
// The only manager here that is its own query program: "pacman -Qi a" asks and "pacman -S
// --noconfirm a" installs. Exit statuses for it are therefore keyed by the full argument list
// where the two must differ.
const utils::PackageManager kPacman{"pacman", {"-S", "--noconfirm"}, {"-R", "--noconfirm"}, {"-Syu", "--noconfirm"}};

// In front of each stand-in: picks the exit status for this call from
// /run/kv-recorder/<name>.exit.<all arguments joined by '_'>, else
// <name>.exit.<last argument>, else 0; notes the call in one
// log shared by all programs so the order across them shows, then runs the
// sandbox's recorder.
const char* kWrapper = R"(#!/bin/sh
name=$(basename "$0")
for last in "$@"; do :; done
dir=/run/kv-recorder
all=$(printf '%s' "$*" | tr ' ' '_')
if [ -f "$dir/$name.exit.$all" ]; then cp "$dir/$name.exit.$all" "$dir/$name.exit"
elif [ -f "$dir/$name.exit.$last" ]; then cp "$dir/$name.exit.$last" "$dir/$name.exit"
else rm -f "$dir/$name.exit"; fi
printf '%s %s\n' "$name" "$*" >>"$dir/all.log"
exec /usr/lib/kv-sandbox/bin/"$name" "$@"
)";

// A file that does not exist gives an empty list. Tests that expect no calls rely on this, since
// all.log only appears once a wrapper has run.
std::vector<std::string> readLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Puts the wrappers in front of the search path and starts each test with an empty record. A test
// then sets exit statuses with exitFor, runs one operation and compares calls() with the exact
// command lines; a program without a status file exits with 0, which for a query means the package
// is installed.
class DepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The set-up deletes and writes under /run and /tmp, so it stops at once outside the sandbox.
    ASSERT_NE(std::getenv("KV_SANDBOX_ID"), nullptr) << "run through tests/sandbox/run.sh";
    ASSERT_TRUE(fs::exists("/usr/lib/kv-sandbox/bin/dpkg"));
    // Drops the call log and the exit statuses of the test before, either of which would change
    // what this one sees.
    fs::remove_all(kRecorder);
    fs::create_directories(kRecorder);
    fs::permissions(kRecorder, fs::perms::all | fs::perms::sticky_bit);  // the unprivileged probe records too
    fs::create_directories(kWrappers);
    for (const char* p : kPrograms) {
      // The temporary stream closes at the end of this statement, so the script is fully written
      // before it is made executable.
      std::ofstream(kWrappers / p) << kWrapper;
      fs::permissions(kWrappers / p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    }
    // The old search path stays behind the wrappers, since the scripts need tools such as
    // basename, tr and cp, and one test needs setpriv.
    oldPath_ = std::getenv("PATH");
    ::setenv("PATH", (kWrappers.string() + ":" + oldPath_).c_str(), 1);
    // Two required packages and one optional one are enough to show the order within a list and
    // the order between the lists.
    cfg_.System.RequiredDeps = std::vector<std::string>{"a", "b"};
    cfg_.System.OptionalDeps = std::vector<std::string>{"c"};
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }

  // The exit status of `program` when its last argument is `package`.
  void exitFor(const std::string& program, const std::string& package, int status) {
    // The second argument is just the end of the file name, so it can also carry all arguments
    // joined by underscores: exitFor("rpm", "-q_a", 1) writes rpm.exit.-q_a, which matches only
    // "rpm -q a". The wrapper tries that full form before the last argument alone.
    std::ofstream(kRecorder / (program + ".exit." + package)) << status << "\n";
  }
  std::vector<std::string> calls() { return readLines(kRecorder / "all.log"); }

  config::Config cfg_;
  testing::RecordingLogger log_;
  std::string oldPath_;
};

TEST_F(DepsTest, InstallQueriesThenInstallsInOrderForEachPackageManager) {
  struct Case {
    utils::PackageManager pm;
    std::string query, queryFlag;
    std::vector<std::string> want;
  } cases[] = {
      {kAptGet,
       "dpkg",
       "-l",
       {"dpkg -l a", "apt-get install -y a", "dpkg -l b", "apt-get install -y b", "dpkg -l c", "apt-get install -y c"}},
      {kDnf,
       "rpm",
       "-q",
       {"rpm -q a", "dnf install -y a", "rpm -q b", "dnf install -y b", "rpm -q c", "dnf install -y c"}},
      {kYum,
       "rpm",
       "-q",
       {"rpm -q a", "yum install -y a", "rpm -q b", "yum install -y b", "rpm -q c", "yum install -y c"}},
      {kPacman,
       "pacman",
       "-Qi",
       {"pacman -Qi a", "pacman -S --noconfirm a", "pacman -Qi b", "pacman -S --noconfirm b", "pacman -Qi c",
        "pacman -S --noconfirm c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pm.Name);
    // SetUp runs once for the whole test, so each round clears the log itself.
    fs::remove(kRecorder / "all.log");
    // The full form matters for pacman. A file pacman.exit.a would make "pacman -S --noconfirm a"
    // fail along with the query, while pacman.exit.-Qi_a touches the query alone.
    for (const char* pkg : {"a", "b", "c"}) exitFor(c.query, c.queryFlag + "_" + pkg, 1);  // nothing installed yet
    DependencyManager deps(cfg_, c.pm);
    ASSERT_TRUE(deps.InstallDependencies(log_).has_value());
    EXPECT_EQ(calls(), c.want);
    // Each round leaves no status files behind, so the next one depends only on what it sets
    // itself.
    for (const char* pkg : {"a", "b", "c"}) fs::remove(kRecorder / (c.query + ".exit." + c.queryFlag + "_" + pkg));
  }
}

TEST_F(DepsTest, InstalledPackagesAreNotPassedToThePackageManager) {
  // The last argument is enough as a key here, because dpkg is only used to query and apt-get has
  // files of its own.
  exitFor("dpkg", "a", 1);
  exitFor("dpkg", "c", 1);  // b is installed
  DependencyManager deps(cfg_, kAptGet);
  ASSERT_TRUE(deps.InstallDependencies(log_).has_value());
  // Package b shows up in a query but in no install line.
  EXPECT_EQ(calls(), (std::vector<std::string>{"dpkg -l a", "apt-get install -y a", "dpkg -l b", "dpkg -l c",
                                               "apt-get install -y c"}));
  const auto msgs = log_.messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Dependency b is already installed"), msgs.end());
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Installing dependency: a"), msgs.end());
}

TEST_F(DepsTest, RequiredFailureStopsEverythingAfterIt) {
  for (const char* pkg : {"a", "b", "c"}) exitFor("dpkg", pkg, 1);
  // The status turns up unchanged in the error message, so an unusual value such as 100 shows that
  // it is passed on and not replaced by a general failure.
  exitFor("apt-get", "a", 100);
  DependencyManager deps(cfg_, kAptGet);
  auto st = deps.InstallDependencies(log_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "failed to install a: exit status 100");
  // Neither b nor the optional c is even queried after a has failed.
  EXPECT_EQ(calls(), (std::vector<std::string>{"dpkg -l a", "apt-get install -y a"}));
}

TEST_F(DepsTest, OptionalFailureIsAWarning) {
  for (const char* pkg : {"a", "b", "c"}) exitFor("rpm", pkg, 1);
  exitFor("dnf", "c", 1);
  // The second optional package comes after the failing one, so its install shows that the loop
  // goes on.
  cfg_.System.OptionalDeps = std::vector<std::string>{"c", "d"};
  exitFor("rpm", "d", 1);
  DependencyManager deps(cfg_, kDnf);
  ASSERT_TRUE(deps.InstallDependencies(log_).has_value());
  EXPECT_EQ(calls().back(), "dnf install -y d");
  bool warned = false;
  for (const auto& l : log_.lines()) {
    // The level is compared too, since the same text logged as information would not count. The
    // message has two layers: the outer names the optional dependency, the inner is the error of
    // the single install.
    warned = warned || (l.level == logger::Level::Warn &&
                        l.msg == "Failed to install optional dependency c: failed to install c: exit status 1");
  }
  EXPECT_TRUE(warned);
}

TEST_F(DepsTest, EmptyOptionalListInstallsOnlyTheRequired) {
  // This takes the list away altogether, which differs from setting an empty one; the install must
  // treat it as nothing to do.
  cfg_.System.OptionalDeps.reset();
  for (const char* pkg : {"a", "b"}) exitFor("dpkg", pkg, 1);
  DependencyManager deps(cfg_, kAptGet);
  ASSERT_TRUE(deps.InstallDependencies(log_).has_value());
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"dpkg -l a", "apt-get install -y a", "dpkg -l b", "apt-get install -y b"}));
}

TEST_F(DepsTest, RemovalGoesOnAfterAFailureAndSkipsWhatIsNotInstalled) {
  // The absent package stands last among the required ones, so the calls below show both that
  // removal goes on after b fails and that the optional list follows.
  cfg_.System.RequiredDeps = std::vector<std::string>{"a", "b", "x"};
  exitFor("pacman", "-Qi_x", 1);             // x is not installed
  // Keyed by all arguments, because a status for b alone would also fail its query, and b would
  // then be skipped as not installed.
  exitFor("pacman", "-R_--noconfirm_b", 1);  // b is, but will not go
  DependencyManager deps(cfg_, kPacman);
  // The result is a success although b could not be removed; the failure shows only as a warning.
  ASSERT_TRUE(deps.RemoveDependencies(log_).has_value());
  EXPECT_EQ(calls(), (std::vector<std::string>{"pacman -Qi a", "pacman -R --noconfirm a", "pacman -Qi b",
                                               "pacman -R --noconfirm b", "pacman -Qi x", "pacman -Qi c",
                                               "pacman -R --noconfirm c"}));
  const auto msgs = log_.messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Dependency x is not installed"), msgs.end());
  bool warned = false;
  for (const auto& l : log_.lines()) {
    warned = warned || (l.level == logger::Level::Warn &&
                        l.msg == "Failed to remove dependency b: failed to remove b: exit status 1");
  }
  EXPECT_TRUE(warned);
}

TEST_F(DepsTest, UpdateRunsOnlyTheUpdateVector) {
  struct Case {
    utils::PackageManager pm;
    std::string want;
  } cases[] = {{kAptGet, "apt-get update"},
               {kDnf, "dnf update -y"},
               {kYum, "yum update -y"},
               {kPacman, "pacman -Syu --noconfirm"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pm.Name);
    fs::remove(kRecorder / "all.log");
    DependencyManager deps(cfg_, c.pm);
    ASSERT_TRUE(deps.UpdateDependencies(log_).has_value());
    EXPECT_EQ(calls(), std::vector<std::string>{c.want});
  }
  // The log is not cleared between rounds, so this looks at the opening line of the first one.
  EXPECT_EQ(log_.messages().front(), "Updating dependencies...");
}

TEST_F(DepsTest, UpdateFailureIsWrapped) {
  // The word update is the last argument of "apt-get update", so it serves as the key just as a
  // package name would.
  exitFor("apt-get", "update", 100);
  DependencyManager deps(cfg_, kAptGet);
  auto st = deps.UpdateDependencies(log_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "failed to update dependencies: exit status 100");
}

TEST_F(DepsTest, UnknownPackageManagerNeverCountsAPackageInstalled) {
  // The name matches none of the managers used above, so there is no query to choose. The empty
  // log shows that none of the wrapped query programs was tried in its place.
  DependencyManager deps(cfg_, {"zypper", {"in"}, {"rm"}, {"up"}});
  EXPECT_FALSE(deps.isPackageInstalled("a"));
  EXPECT_TRUE(calls().empty());
}

// The probe runs as nobody: nothing may run and nothing of its own is logged
// before the refusal, except update's opening line.
TEST_F(DepsTest, UnprivilegedUserIsRefused) {
  // A copy the unprivileged user can surely run, wherever the build lives.
  const std::string self = "/tmp/kv-deps-probe";
  // This link leads to the running test binary itself. Overwriting allows for a copy left by an
  // earlier run.
  fs::copy_file("/proc/self/exe", self, fs::copy_options::overwrite_existing);
  fs::permissions(self, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  struct Case {
    const char* op;
    std::string want;
  } cases[] = {
      {"install", "error: root/administrator privileges required\n"},
      {"uninstall", "error: root/administrator privileges required\n"},
      {"update", "log: Updating dependencies...\nerror: root/administrator privileges required\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // The user, the group and the supplementary groups are all dropped. The "--" ends setpriv's
    // own options, so --probe goes to the copied binary.
    utils::Command cmd{.program = "setpriv",
                       .args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", self, "--probe", c.op}};
    cmd.stdoutMode = utils::Output::Capture;
    // Error output joins the captured text, so anything unexpected there breaks the exact
    // comparison below.
    cmd.stderrMode = utils::Output::Merge;
    auto res = utils::DefaultRunner().Run(cmd);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->exitCode, 1);
    EXPECT_EQ(res->out, c.want);
  }
  // The record folder is writable by everyone, so an empty log means that no wrapper ran and not
  // that the probe was unable to write.
  EXPECT_TRUE(calls().empty());
}

// --probe OPERATION: one operation with packages a (required) and c
// (optional), through the detected package manager.
int probe(const std::string& op) {
  config::Config cfg;
  cfg.System.RequiredDeps = std::vector<std::string>{"a"};
  cfg.System.OptionalDeps = std::vector<std::string>{"c"};
  DependencyManager deps(cfg, utils::DetectPackageManager());
  testing::RecordingLogger log;
  // Any word other than install or uninstall ends up as an update.
  Status st = op == "install"     ? deps.InstallDependencies(log)
              : op == "uninstall" ? deps.RemoveDependencies(log)
                                  : deps.UpdateDependencies(log);
  // Log lines are printed before the result, in the order the test above compares. On failure the
  // return value 1 becomes the exit code of the process.
  for (const auto& m : log.messages()) std::cout << "log: " << m << "\n";
  if (!st) {
    std::cout << "error: " << st.error().message() << "\n";
    return 1;
  }
  std::cout << "ok\n";
  return 0;
}

}  // namespace
}  // namespace kv::core

int main(int argc, char** argv) {
  // Decided before GoogleTest reads the arguments, so the probe runs no tests and prints nothing
  // but its own lines. Exactly one word must follow --probe.
  if (argc == 3 && std::string(argv[1]) == "--probe") return kv::core::probe(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

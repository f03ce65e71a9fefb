// What the interrupt exit path relies on: every live child ended and reaped,
// no new child started behind its back, registered temporary folders
// removed, and files replaced so that a kill at any moment leaves the old or
// the new content.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "internal/pkg/utils/children.hpp"
#include "internal/pkg/utils/files.hpp"
#include "internal/pkg/utils/interrupt_exit.hpp"
#include "internal/pkg/utils/process.hpp"
#include "internal/pkg/utils/signals.hpp"
#include "internal/pkg/utils/temp.hpp"

namespace fs = std::filesystem;
using namespace kv::utils;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Runs `body` in a forked process (ending children changes the whole
// process for good) and returns its exit status.
int inChildProcess(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) std::_Exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(EndChildren, EndsEveryLiveChildAndLetsOnlyTheEnderStartMore) {
  const int status = inChildProcess([] {
    // One child that stops on SIGTERM, one that ignores it (SIGKILL after
    // the grace); each waited for by its own owner thread, as the flows do.
    std::vector<std::thread> owners;
    std::vector<int> signals(2, 0);
    const char* scripts[] = {"exec sleep 30", "trap '' TERM; while :; do sleep 1; done"};
    for (int i = 0; i < 2; ++i) {
      auto child = DefaultRunner().Start({.program = "sh", .args = {"-c", scripts[i]}});
      if (!child) return 10;
      owners.emplace_back([&signals, i, c = std::move(*child)]() mutable {
        auto r = c->Wait();
        signals[i] = r ? r->termSignal : -1;
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the trap is set
    EndChildren(std::chrono::milliseconds(300));
    for (auto& t : owners) t.join();
    if (signals[0] != SIGTERM) return 11;
    if (signals[1] != SIGKILL) return 12;

    // Another thread may start nothing more; the ender may (it stops the
    // application).
    bool refused = false;
    std::thread([&] { refused = !DefaultRunner().Run({.program = "true"}); }).join();
    if (!refused) return 13;
    auto own = DefaultRunner().Run({.program = "true"});
    return own && own->Ok() ? 0 : 14;
  });
  EXPECT_EQ(status, 0);
}

// The way out on an interrupt, in a process of its own each time: the
// child it started is ended and reaped, the undo of a start still under way
// runs (and only then), its temporaries go, and the status is 128 + the
// signal.
TEST(InterruptExit, EndsChildrenRunsOnlyAPendingUndoAndExitsWith128PlusTheSignal) {
  struct Case {
    const char* name;
    int signal;
    bool undoPending;  // an UndoOnInterrupt lives when the signal comes
    bool undoDropped;  // one lived and went before it
  } cases[] = {
      {"start under way, SIGINT", SIGINT, true, false},
      {"nothing being started, SIGTERM", SIGTERM, false, false},
      {"start finished before the signal, SIGHUP", SIGHUP, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fs::temp_directory_path() / ("kv-interrupt-exit-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path undone = dir / "undone", childPid = dir / "child", temporary = dir / "temporary";
    const int status = inChildProcess([&] {
      InstallSignalHub();
      TakeChargeOfInterrupts();
      auto child = DefaultRunner().Start({.program = "sleep", .args = {"30"}});
      if (!child) return 10;
      std::ofstream(childPid) << (*child)->Pid();
      std::thread owner([c = std::move(*child)]() mutable { (void)c->Wait(); });
      owner.detach();
      fs::create_directories(temporary);
      TrackTemporary(temporary.string());
      // What the undo sees of the child tells whether the children went first.
      auto undo = [&, pid = std::stoi(slurp(childPid))] {
        std::ofstream(undone) << (::kill(pid, 0) == 0 ? "child alive" : "child gone");
      };
      if (c.undoDropped) UndoOnInterrupt finished(undo);
      std::optional<UndoOnInterrupt> pending;
      if (c.undoPending) pending.emplace(undo);
      ::kill(::getpid(), c.signal);
      std::this_thread::sleep_for(std::chrono::seconds(60));  // the handler exits long before
      return 11;
    });
    EXPECT_EQ(status, 128 + c.signal);
    EXPECT_EQ(fs::exists(undone), c.undoPending);
    if (c.undoPending) EXPECT_EQ(slurp(undone), "child gone");
    EXPECT_NE(::kill(std::stoi(slurp(childPid)), 0), 0) << "the child outlived the tool";
    EXPECT_FALSE(fs::exists(temporary));
    fs::remove_all(dir);
  }
}

TEST(RemoveTemporaries, RemovesWhatIsStillHeld) {
  std::string path;
  {
    auto dir = TempDir::Create("kv-temporaries-");
    ASSERT_TRUE(dir) << dir.error().message();
    path = dir->path();
    std::ofstream(fs::path(path) / "part") << "x";
    RemoveTemporaries();
    EXPECT_FALSE(fs::exists(path));
  }  // the holder going afterwards finds nothing left and is harmless
}

TEST(WriteFileAtomic, AKillAtAnyMomentLeavesTheOldOrTheNewContent) {
  const fs::path dir = fs::temp_directory_path() / ("kv-atomic-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path target = dir / "daemon.json";
  const std::string a(256 * 1024, 'a'), b(256 * 1024, 'b');
  ASSERT_TRUE(WriteFileAtomic(target.string(), a, 0644));
  for (int round = 0; round < 20; ++round) {
    const pid_t writer = ::fork();
    if (writer == 0) {
      for (int i = 0;; ++i) (void)WriteFileAtomic(target.string(), i % 2 ? a : b, 0644);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500 + 731 * round));
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    const std::string got = slurp(target);
    EXPECT_TRUE(got == a || got == b) << "round " << round << ": " << got.size() << " bytes, mixed or cut";
  }
  fs::remove_all(dir);
}

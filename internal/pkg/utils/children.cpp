#include "internal/pkg/utils/children.hpp"

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace kv::utils {
namespace {

// How long the owners get to reap children after SIGKILL; a child cannot
// outlive that, but an owner stuck elsewhere must not hold up the exit.
constexpr std::chrono::seconds kReapLimit{5};

struct Children {
  std::mutex mu;
  std::condition_variable cv;
  std::set<pid_t> live;
  bool ending = false;
  std::thread::id ender;
};

Children& children() {
  static Children* c = new Children;  // used by the signal watcher up to the exit
  return *c;
}

bool mayStartLocked(const Children& c) { return !c.ending || c.ender == std::this_thread::get_id(); }

void signalAllLocked(const Children& c, int sig) {
  for (pid_t pid : c.live) ::kill(pid, sig);
}

}  // namespace

bool AdmitChild(pid_t pid) {
  Children& c = children();
  std::lock_guard lock(c.mu);
  if (!mayStartLocked(c)) return false;
  c.live.insert(pid);
  return true;
}

void ChildReaped(pid_t pid) {
  Children& c = children();
  {
    std::lock_guard lock(c.mu);
    c.live.erase(pid);
  }
  c.cv.notify_all();
}

bool MayStartChild() {
  Children& c = children();
  std::lock_guard lock(c.mu);
  return mayStartLocked(c);
}

void EndChildren(std::chrono::milliseconds grace) {
  Children& c = children();
  std::unique_lock lock(c.mu);
  c.ending = true;
  c.ender = std::this_thread::get_id();
  signalAllLocked(c, SIGTERM);
  if (c.cv.wait_for(lock, grace, [&] { return c.live.empty(); })) return;
  signalAllLocked(c, SIGKILL);
  c.cv.wait_for(lock, kReapLimit, [&] { return c.live.empty(); });
}

}  // namespace kv::utils

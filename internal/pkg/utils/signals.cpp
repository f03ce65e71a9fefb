#include "internal/pkg/utils/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kv::utils {
namespace {

struct Hub {
  std::mutex mu;
  std::condition_variable cv;
  unsigned long count = 0;
  int last = 0;
  std::function<void(int)> handler;
  bool installed = false;
};

Hub& hub() {
  static Hub* h = new Hub;  // outlives every thread, even at exit
  return *h;
}

void deliver(int sig) {
  std::function<void(int)> handler;
  {
    std::lock_guard lock(hub().mu);
    ++hub().count;
    hub().last = sig;
    handler = hub().handler;
  }
  hub().cv.notify_all();
  if (handler) {
    handler(sig);
    return;
  }
  // Nobody has taken charge of interrupts yet: the signal keeps its default
  // effect of ending the process.
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
}

void watch(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) deliver(sig);
  }
}

}  // namespace

void InstallSignalHub() {
  std::lock_guard lock(hub().mu);
  if (hub().installed) return;
  hub().installed = true;
  // A reader that went away (`korvanta report | head -1`) makes a write fail
  // with EPIPE instead of killing the tool mid-write. Children get the
  // default disposition back (see the process runner).
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(watch, set).detach();
}

unsigned long InterruptCount() {
  std::lock_guard lock(hub().mu);
  return hub().count;
}

int LastSignal() {
  std::lock_guard lock(hub().mu);
  return hub().last;
}

void AwaitInterruptExit() {
  if (InterruptCount() == 0) return;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void SetInterruptHandler(std::function<void(int)> handler) {
  std::lock_guard lock(hub().mu);
  hub().handler = std::move(handler);
}

int WaitUntilDoneOrInterrupted(const std::function<bool()>& done, unsigned long since) {
  std::unique_lock lock(hub().mu);
  for (;;) {
    if (hub().count > since) return hub().last;
    lock.unlock();
    if (done()) return 0;
    lock.lock();
    // done() may become true without a notification; poll it briefly.
    hub().cv.wait_for(lock, std::chrono::milliseconds(50));
  }
}

void RaiseInterrupt(int signal) {
  std::function<void(int)> handler;
  {
    std::lock_guard lock(hub().mu);
    ++hub().count;
    hub().last = signal;
    handler = hub().handler;
  }
  hub().cv.notify_all();
  if (handler) handler(signal);
}

}  // namespace kv::utils

#include "internal/pkg/utils/interrupt_exit.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "internal/pkg/utils/children.hpp"
#include "internal/pkg/utils/signals.hpp"
#include "internal/pkg/utils/temp.hpp"

namespace kv::utils {
namespace {

struct InterruptExit {
  std::mutex mu;
  std::function<void(int)> notice;
  std::function<void()> undo;
  std::vector<std::function<void(int)>> exitHooks;
  std::atomic<bool> handled{false};
};

InterruptExit& state() {
  static InterruptExit* s = new InterruptExit;  // used by the watcher up to the exit
  return *s;
}

void onInterrupt(int sig) {
  InterruptExit& s = state();
  if (s.handled.exchange(true)) return;
  // What the command was bringing up at the moment of the signal: its guard
  // goes as soon as its child is ended below, and the undo must still run.
  std::function<void(int)> notice;
  std::function<void()> undo;
  std::vector<std::function<void(int)>> exitHooks;
  {
    std::lock_guard lock(s.mu);
    notice = s.notice;
    undo = s.undo;
    exitHooks = s.exitHooks;
  }
  if (notice) notice(sig);
  // Children first: a `docker-compose up` still running would go on creating
  // what the undo removes.
  EndChildren(kInterruptChildGrace);
  if (undo) undo();
  RemoveTemporaries();
  for (const auto& hook : exitHooks) hook(sig);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(128 + sig);
}

}  // namespace

void TakeChargeOfInterrupts() { SetInterruptHandler(onInterrupt); }

void SetInterruptNotice(std::function<void(int)> notice) {
  std::lock_guard lock(state().mu);
  state().notice = std::move(notice);
}

void AddInterruptExitHook(std::function<void(int)> hook) {
  std::lock_guard lock(state().mu);
  state().exitHooks.push_back(std::move(hook));
}

UndoOnInterrupt::UndoOnInterrupt(std::function<void()> undo) {
  std::lock_guard lock(state().mu);
  state().undo = std::move(undo);
}

UndoOnInterrupt::~UndoOnInterrupt() {
  std::lock_guard lock(state().mu);
  state().undo = nullptr;
}

}  // namespace kv::utils

// How the tool ends on SIGINT, SIGTERM or SIGHUP: it ends and reaps every
// child it started, undoes the one thing the interrupted command was in the
// middle of bringing up (if it registered one), removes its temporaries and
// exits with 128 + the signal.
//
// Nothing else happens on an interrupt. An operator who presses Ctrl-C on a
// followed log, a status listing or an install, or whose SSH session drops,
// ends that command only; the application it looked at keeps running.
#pragma once

#include <chrono>
#include <functional>

namespace kv::utils {

// How long children get to end on SIGTERM before SIGKILL.
inline constexpr std::chrono::seconds kInterruptChildGrace{10};

// Takes charge of interrupts from here to the end of the process. Call it in
// main right after InstallSignalHub, before the first child starts, so that
// no signal meets a process whose children would outlive it. The first
// interrupt is handled; later ones are ignored while it runs.
void TakeChargeOfInterrupts();

// Told first when an interrupt is taken (the command's log line); set once
// the command's logger exists. Runs on the signal watcher thread.
void SetInterruptNotice(std::function<void(int signal)> notice);

// Work to finish on the way out (which unwinds no stack), such as the
// command's closing audit line: run in the order added, after the
// temporaries are gone and just before the exit.
void AddInterruptExitHook(std::function<void(int signal)> hook);

// While an object of this type lives, an interrupt runs `undo` after the
// children are gone and before the exit: a command that brings services up
// takes down what it had not finished starting. One at a time; the undo runs
// on the signal watcher thread and may start children of its own.
class UndoOnInterrupt {
 public:
  explicit UndoOnInterrupt(std::function<void()> undo);
  ~UndoOnInterrupt();
  UndoOnInterrupt(const UndoOnInterrupt&) = delete;
  UndoOnInterrupt& operator=(const UndoOnInterrupt&) = delete;
};

}  // namespace kv::utils

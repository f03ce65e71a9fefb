// SIGINT, SIGTERM and SIGHUP, delivered to every part of the tool that waits for them.
//
// The signals are blocked in every thread and taken by one watcher thread,
// which wakes all waiters. A caller that runs a long task waits for the task
// or for an interrupt, whichever comes first.
#pragma once

#include <chrono>
#include <functional>

namespace kv::utils {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (call it in main before any
// thread starts, so every thread inherits the mask) and starts the watcher.
// Idempotent.
void InstallSignalHub();

// The number of interrupts seen so far; a waiter compares against the value
// it took when it began.
unsigned long InterruptCount();

// The last signal seen (SIGINT, SIGTERM or SIGHUP), or 0.
int LastSignal();

// Runs `handler(signal)` on the watcher thread for every interrupt, after the
// waiters are woken. One handler; a later call replaces it.
void SetInterruptHandler(std::function<void(int)> handler);

// Waits until done() is true or an interrupt arrives after `since`
// (an InterruptCount value). Returns the signal, or 0 when done() became true.
int WaitUntilDoneOrInterrupted(const std::function<bool()>& done, unsigned long since);

// The one way out after an interrupt: once one has been taken, the handler
// ends the process (128 + the signal) when it has stopped what it stops, so
// the calling thread waits for that instead of ending the process itself
// with the operation's own status. Returns at once when none arrived.
void AwaitInterruptExit();

// Delivers a signal as if it came from outside (tests).
void RaiseInterrupt(int signal);

}  // namespace kv::utils

// The one process runner for every outside program: an argument vector, no
// shell, each standard stream inherited, captured, merged or discarded; and
// the few facts of our own process that the runner's callers ask about.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/pkg/errors/errors.hpp"

namespace kv::utils {

// Where a child's standard input comes from.
enum class Input {
  Null,      // /dev/null: nothing to read, never waits for a terminal
  Text,      // Command::stdinText, then end of file (passwords go this way)
  Terminal,  // the tool's own standard input (interactive `exec`)
  Fd,        // Command::stdinFd: a stream the caller feeds (a pipe's read end)
};

// Where a child's standard output or standard error goes.
enum class Output {
  Inherit,  // the tool's own stream: the child prints straight to the terminal
  Capture,  // collected into ProcessResult::out / ::err
  Merge,    // standard error only: into the same destination as standard output
  Discard,  // /dev/null
  Fd,       // standard output only: Command::stdoutFd, a stream the caller
            // reads piece by piece (a pipe's write end) or a file
};

struct Command {
  std::string program;  // looked up on PATH when it holds no '/'
  std::vector<std::string> args;
  Input stdinMode = Input::Null;
  std::string stdinText;
  Output stdoutMode = Output::Inherit;
  Output stderrMode = Output::Inherit;
  std::string workDir;                                        // empty: the tool's working directory
  std::vector<std::pair<std::string, std::string>> extraEnv;  // set on top of ours
  int stdinFd = -1;                                           // with Input::Fd; stays the caller's
  int stdoutFd = -1;                                          // with Output::Fd; stays the caller's
};

struct ProcessResult {
  int exitCode = -1;   // the exit status when the child exited
  int termSignal = 0;  // the signal that ended it, else 0
  std::string out;     // captured standard output (with standard error when merged)
  std::string err;     // captured standard error

  bool Ok() const { return termSignal == 0 && exitCode == 0; }
  // "exit status N", or "signal: <name>" for a child ended by a signal.
  std::string StatusText() const;
};

// A started child, for callers that wait for it or for an interrupt.
class Child {
 public:
  virtual ~Child() = default;
  virtual int Pid() const = 0;
  // Waits for the end, collecting captured output. Call once.
  virtual Result<ProcessResult> Wait() = 0;
  // Sends a signal to the child.
  virtual void Kill(int signal) = 0;
};

// The seam every component runs outside programs through. Tests substitute a
// recording runner where only the argument vector matters.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs to the end. Fails only when the program cannot be started; a
  // non-zero exit is reported in the result.
  [[nodiscard]] virtual Result<ProcessResult> Run(const Command& cmd) = 0;
  // Starts the child and returns at once.
  [[nodiscard]] virtual Result<std::unique_ptr<Child>> Start(const Command& cmd) = 0;
};

// The real runner: posix_spawn, no shell, children in the tool's own process
// group with default signal dispositions and an empty signal mask.
ProcessRunner& DefaultRunner();

// Run() that turns a non-zero exit into an error: "exit status N". With
// captured output, the error is the status text only; callers quote output.
[[nodiscard]] Status RunChecked(ProcessRunner& runner, const Command& cmd);

// Finds an executable on PATH ("" when absent). A name with '/' is returned
// as is when it exists and is executable.
std::string LookPath(const std::string& name);

// Appends each folder to this process's PATH unless it is already there, so
// that programs placed in a configured folder are found by name; appended,
// never prepended, so the operator's own order still wins.
void EnsureOnPath(const std::vector<std::string>& folders);

// Runs a program with its output on the terminal and stdin from /dev/null.
// Errors: "exit status N", or `exec: "NAME": executable file not found in $PATH`.
[[nodiscard]] Status ExecuteCommand(const std::string& name, const std::vector<std::string>& args);
[[nodiscard]] Status ExecuteCommand(ProcessRunner& runner, const std::string& name,
                                    const std::vector<std::string>& args);

// True when the effective user id is 0.
bool IsRoot();

}  // namespace kv::utils

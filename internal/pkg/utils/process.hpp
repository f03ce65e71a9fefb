// The one process runner for every outside program: an argument vector, no
// shell, each standard stream inherited, captured, merged or discarded; and
// the few facts of our own process that the runner's callers ask about.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/errors/errors.hpp"

namespace kv::utils {

// Where a child's standard input comes from.
enum class Input {
  Null,      // /dev/null: nothing to read, never waits for a terminal
  Text,      // Command::stdinText, then end of file (passwords go this way)
  Terminal,  // the tool's own standard input (interactive `exec`)
  Source,    // Command::stdinSource, piece by piece, until it gives 0 bytes
};

// Where a child's standard output or standard error goes.
enum class Output {
  Inherit,  // the tool's own stream: the child prints straight to the terminal
  Capture,  // collected into ProcessResult::out / ::err
  Merge,    // standard error only: into the same destination as standard output
  Discard,  // /dev/null
  Sink,     // standard output only: each piece to Command::stdoutSink as it comes
};

// Streams too large to hold go through these. A source fills the buffer with
// up to `size` bytes and returns how many, 0 at the end; a sink takes each
// piece. Either one failing ends the child (SIGKILL, so it never sees a clean
// end of its input) and is the error of Run/Wait. A child that stops reading
// its input ends the feeding; its exit status tells whether that was fine.
using InputSource = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;
using OutputSink = std::function<Status(std::string_view piece)>;

struct Command {
  std::string program;  // looked up on PATH when it holds no '/'
  std::vector<std::string> args;
  Input stdinMode = Input::Null;
  std::string stdinText;
  Output stdoutMode = Output::Inherit;
  Output stderrMode = Output::Inherit;
  std::string workDir;                                        // empty: the tool's working directory
  std::vector<std::pair<std::string, std::string>> extraEnv;  // set on top of ours
  InputSource stdinSource;                                    // with Input::Source
  OutputSink stdoutSink;                                      // with Output::Sink
};

struct ProcessResult {
  int exitCode = -1;   // the exit status when the child exited
  int termSignal = 0;  // the signal that ended it, else 0
  std::string out;     // captured standard output (with standard error when merged); empty with a sink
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

// A process runner for unit tests that runs nothing: it records every
// command and answers from rules, so a test sees the exact argument vectors
// a component builds and can fail any one call.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/utils/process.hpp"

namespace kv::testing {

class ScriptedRunner final : public utils::ProcessRunner {
 public:
  struct Reply {
    int exitCode = 0;
    std::string output;  // what the program prints (standard output)
    std::chrono::milliseconds delay{0};
    bool cannotStart = false;  // the runner fails as for a missing program
    int times = 0;             // answers this many commands, then gives way (0: all)
  };

  // Answers commands whose words ("program arg1 arg2 ...") begin with
  // `prefix`. The rule added last wins, so a test adds its defaults first.
  // Commands that no rule matches succeed with no output.
  void on(std::vector<std::string> prefix, Reply reply) {
    std::lock_guard lock(mu_);
    rules_.push_back({std::move(prefix), std::move(reply)});
  }

  Result<utils::ProcessResult> Run(const utils::Command& cmd) override {
    const Reply reply = begin(cmd);
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    end();
    if (reply.cannotStart) return failf("exec: \"%s\": executable file not found in $PATH", cmd.program);
    utils::ProcessResult r;
    r.exitCode = reply.exitCode;
    if (cmd.stdoutMode == utils::Output::Capture) r.out = reply.output;
    // Streams as a real program would: its output to the sink in pieces, its
    // input read to the end; a failing sink or source is the run's error.
    if (cmd.stdoutMode == utils::Output::Sink) {
      for (std::size_t at = 0; at < reply.output.size(); at += kPiece) {
        KV_TRY(cmd.stdoutSink(std::string_view(reply.output).substr(at, kPiece)));
      }
    }
    if (cmd.stdinMode == utils::Input::Source) {
      char buf[kPiece];
      for (;;) {
        KV_ASSIGN_OR_RETURN(const std::size_t n, cmd.stdinSource(buf, sizeof buf));
        if (n == 0) break;
        std::lock_guard lock(mu_);
        fed_.append(buf, n);
      }
    }
    return r;
  }

  Result<std::unique_ptr<utils::Child>> Start(const utils::Command& cmd) override {
    return failf("ScriptedRunner cannot start %s in the background", cmd.program);
  }

  // Everything the commands were fed through a source.
  std::string fed() const {
    std::lock_guard lock(mu_);
    return fed_;
  }

  std::vector<utils::Command> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Each recorded command as one line of words joined by spaces.
  std::vector<std::string> commandLines() const {
    std::vector<std::string> lines;
    for (const auto& c : calls()) lines.push_back(wordsOf(c, " "));
    return lines;
  }

  // The most commands that were running at the same moment.
  int maxInFlight() const {
    std::lock_guard lock(mu_);
    return maxInFlight_;
  }

  static std::string wordsOf(const utils::Command& cmd, const char* sep) {
    std::string s = cmd.program;
    for (const auto& a : cmd.args) s += sep + a;
    return s;
  }

 private:
  struct Rule {
    std::vector<std::string> prefix;
    Reply reply;
    int used = 0;  // -1 once a rule with `times` is spent
  };

  // A docker-compose rule matches with or without the project's own options
  // (-p, --project-directory, -f) that every run on a project starts with.
  static bool matches(const Rule& rule, const utils::Command& cmd) {
    std::vector<std::string> words{cmd.program};
    words.insert(words.end(), cmd.args.begin(), cmd.args.end());
    const auto starts = [&](const std::vector<std::string>& w) {
      return rule.prefix.size() <= w.size() && std::equal(rule.prefix.begin(), rule.prefix.end(), w.begin());
    };
    if (starts(words)) return true;
    if (cmd.program != "docker-compose") return false;
    std::size_t i = 0;
    while (i + 1 < cmd.args.size() &&
           (cmd.args[i] == "-p" || cmd.args[i] == "--project-directory" || cmd.args[i] == "-f"))
      i += 2;
    std::vector<std::string> verb{cmd.program};
    verb.insert(verb.end(), cmd.args.begin() + static_cast<std::ptrdiff_t>(i), cmd.args.end());
    return starts(verb);
  }

  Reply begin(const utils::Command& cmd) {
    std::lock_guard lock(mu_);
    calls_.push_back(cmd);
    maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
      if (!matches(*it, cmd) || it->used < 0) continue;
      if (it->reply.times > 0 && ++it->used == it->reply.times) it->used = -1;
      return it->reply;
    }
    return {};
  }

  void end() {
    std::lock_guard lock(mu_);
    --inFlight_;
  }

  static constexpr std::size_t kPiece = 4096;

  mutable std::mutex mu_;
  std::string fed_;
  std::vector<Rule> rules_;
  std::vector<utils::Command> calls_;
  int inFlight_ = 0;
  int maxInFlight_ = 0;
};

}  // namespace kv::testing

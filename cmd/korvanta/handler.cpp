#include "cmd/korvanta/handler.hpp"

#include <optional>

#include "cmd/korvanta/audit_trail.hpp"
#include "cmd/korvanta/terminal.hpp"
#include "internal/pkg/logger/logger.hpp"
#include "internal/pkg/output/output.hpp"
#include "internal/pkg/utils/host_lock.hpp"
#include "internal/pkg/utils/interrupt_exit.hpp"
#include "internal/pkg/utils/signals.hpp"
#include "internal/service/footprint.hpp"

namespace kv::cli {
namespace {

std::shared_ptr<logger::Logger> commandLogger(const RunContext& run, bool toFile) {
  auto id = run.identifier->GetIdentifier();
  auto context = std::make_shared<logger::Context>();
  (*context)["app"] = run.programName;
  (*context)["uuid"] = id ? *id : std::string("unknown");
  logger::Settings settings = run.config ? run.config->LoggerSettings() : logger::Settings{};
  if (!toFile) settings.output = logger::Output::Console;
  return logger::InitLogger(1, run.flags.verbose, 0, context, settings);
}

// The operator reads the failure as one sentence on standard error; the
// fatal line, with its source location and context, is for the log file.
// The logger writes every fatal line to the terminal as well, so nothing more
// is written for standard output, and that last line goes to the file only.
[[noreturn]] void failCommand(logger::Logger& log, const std::string& text, const RunContext& run) {
  PrintError(WithNextStep(text, run.programName));
  output::Process().Discard(output::Stream::Out);
  log.Fatal(text);
}

std::vector<std::string> auditArgs(const RunContext& run) {
  std::vector<std::string> args{run.programName};
  args.insert(args.end(), run.args.begin(), run.args.end());
  return args;
}

std::string hostId(const RunContext& run) {
  auto id = run.identifier->GetIdentifier();
  return id ? *id : std::string("unknown");
}

// Another command holds the host lock. A scheduled backup has no one to see
// the refusal on a terminal: it leaves it in the audit log, where the report
// finds its last run.
[[noreturn]] void refuseCommand(logger::Logger& log, const Leaf& leaf, const Error& why, const RunContext& run) {
  const std::string text = leaf.failureText + why.message();
  if (run.flags.scheduled && !run.flags.dryRun) AuditRefused(service::kAuditLogPath, hostId(run), auditArgs(run), text);
  failCommand(log, text, run);
}

}  // namespace

int RunLeaf(const Leaf& leaf, const std::vector<std::string>& words, const RunContext& run) {
  auto log = commandLogger(run, leaf.writesLog);
  // Held until the process ends, however it ends.
  std::optional<utils::HostLock> hostLock;
  // Every command that changes the host leaves its start and its end in the
  // audit log, an interrupted one too.
  std::optional<AuditTrail> trail;
  if (leaf.changesHost) {
    auto lock = utils::HostLock::Acquire(utils::kHostLockPath, run.commandLine);
    if (!lock) refuseCommand(*log, leaf, lock.error(), run);
    hostLock.emplace(std::move(*lock));
  }
  // A dry run only reads the host: it leaves no trace there, not even here.
  if (leaf.changesHost && !run.flags.dryRun) {
    trail.emplace(service::kAuditLogPath, hostId(run), auditArgs(run));
    utils::AddInterruptExitHook([&trail](int sig) { trail->Interrupted(sig); });
  }

  service::Manager& manager = service::initManager(run.config, log);
  manager.SetForce(run.flags.force);
  manager.SetBundleVerify(run.flags.verify);
  manager.SetAllowDowngrade(run.flags.allowDowngrade);
  manager.SetRemoveVolumes(run.flags.removeVolumes);
  manager.SetHostIdentifier([identifier = run.identifier] {
    auto id = identifier->GetIdentifier();
    return id ? *id : std::string("unknown");
  });
  // The tree only accepts the known names, so the parse cannot fail here.
  // Under --json the progress goes to standard error, and only failures and
  // the result unless a mode is asked for.
  const std::string progress =
      run.flags.quiet || (run.flags.json && run.flags.progress.empty()) ? "quiet" : run.flags.progress;
  output::Process().Choose({.mode = output::ParseMode(progress).value_or(std::nullopt),
                            .noColor = run.flags.noColor,
                            .json = run.flags.json});
  if (run.flags.json) ReserveStdoutForJSON();
  std::string failureText = leaf.failureText;
  Status result = leaf.run(manager, words, run.flags, failureText);
  // Interrupted: whatever the operation returned, the status is 128 + the
  // signal, given by the interrupt handler once it has ended what the command
  // started.
  utils::AwaitInterruptExit();
  if (trail) {
    trail->Note(manager.AuditNotes());
    trail->Finish(result ? "" : FailureSentence(failureText, result.error().message()));
  }
  if (!result) failCommand(*log, FailureSentence(failureText, result.error().message()), run);
  log->Close();
  return 0;
}

}  // namespace kv::cli

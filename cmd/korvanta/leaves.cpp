/*
 * Maps each command path to the operation it runs on the service manager, with its failure text
 * and its lock and log settings. Leaves joins the tables for the host, the application, backups
 * and releases into one map, built once. The caller looks up a leaf and calls its run function
 * with the words and flags; a returned error becomes the cause after the failure text. Short
 * operations are lambdas inside the tables, while those with prompts, JSON output or several steps
 * are functions above them.
 */
#include "cmd/korvanta/leaves.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "cmd/korvanta/backup_commands.hpp"
#include "cmd/korvanta/release_commands.hpp"
#include "cmd/korvanta/terminal.hpp"
#include <fmt/format.h>

#include "internal/core/bundle_verify.hpp"
#include "internal/pkg/output/output.hpp"
#include "internal/pkg/signing/ed25519.hpp"
#include "internal/pkg/utils/files.hpp"
#include "internal/pkg/utils/interrupt_exit.hpp"

namespace kv::cli {
namespace {

using M = service::Manager;
using Words = const std::vector<std::string>&;
using F = const Flags&;
using T = std::string&;

// On a terminal, what would go is listed and the operator asked; --yes, or
// input that is not a terminal (scripts, Ansible), goes ahead as asked. The
// project's data is another matter: without a terminal, only --yes takes the
// volumes.
Status confirmUninstall(M& m, bool yes, bool removeVolumes) {
  // --yes is tested first, so it also covers the volumes and skips the listing.
  if (yes) return {};
  // Both ends must be a terminal: with output redirected, the operator would not see the question
  // that input is waiting on.
  if (!::isatty(STDIN_FILENO) || !output::Process().IsTerminal(output::Stream::Out)) {
    if (!removeVolumes) return {};
    return fail(
        "--remove-volumes removes the data of the engine's volumes: there is no terminal to ask on, so confirm "
        "with --yes");
  }
  const auto targets = m.UninstallTargets();
  // With nothing to list there is nothing to confirm, and the uninstall goes ahead without a
  // question.
  if (targets.empty()) return {};
  std::string text = "This removes from this host:\n";
  for (const auto& t : targets) text += "  " + t + "\n";
  text += "Proceed? [y/N] ";
  PrintOut(text);
  std::string answer;
  // At end of input the answer stays empty, which counts as a no. The match below is exact, so
  // "Yes" or "y " cancels too.
  std::getline(std::cin, answer);
  if (answer == "y" || answer == "Y" || answer == "yes") return {};
  return fail("cancelled: nothing was removed");
}

// A failed check names the project's reasons; the host's own are in the
// report above it.
Status checksFailed(const std::vector<std::string>& reasons) {
  if (reasons.empty()) return fail("one or more checks failed");
  return fail(fmt::format("one or more checks failed: {}", fmt::join(reasons, "; ")));
}

// The two forms differ in when they fail. With --json a document whose ok is false fails the
// command even without --check, after it has been printed; the text report fails on its checks
// only with --check.
Status report(M& m, Words, F f, T) {
  if (f.json) {
    const auto doc = m.ReportJSON();
    PrintJSON(doc);
    if (!doc["ok"].get<bool>()) return checksFailed(doc["project"]["failures"].get<std::vector<std::string>>());
    return {};
  }
  KV_TRY(m.Report());
  if (f.check && !m.ChecksPass()) return checksFailed(m.ProjectFailures());
  return {};
}

// A dry run is settled first, so it prints the plan whether or not --json is given.
Status install(M& m, Words, F f, T failureText) {
  if (f.dryRun) return m.PlanInstall(f.offline);
  if (!f.json) return m.Install(f.offline);
  auto outcome = m.InstallJSON(f.offline);
  // The error is added before printing, so a reader of the JSON sees the same sentence start as
  // the operator. The status is still returned below, so the command fails as well.
  if (!outcome.status) outcome.document["error"] = failureText + outcome.status.error().message();
  PrintJSON(outcome.document);
  // An install can finish without an error and still have failing checks; this turns that case
  // into a failure.
  if (outcome.status && !outcome.document["ok"].get<bool>()) return fail("one or more checks failed");
  return outcome.status;
}

// A start cut short by an interrupt takes down what it was bringing up (the
// named services, or the whole application when none is named), so no
// half-started service is left behind; every other command leaves the
// application as it is when interrupted.
Status bringingUp(M& m, Words w, const std::function<Status()>& start) {
  // The hook holds its own copy of the service names and a pointer to the manager, which must
  // outlive it. The undo object is destroyed only after start has returned, so it covers the whole
  // start. The result of Shutdown is dropped, as the command is already ending.
  utils::UndoOnInterrupt undo([manager = &m, services = w] { (void)manager->Shutdown(services); });
  return start();
}

// The bundle commands name one folder; none means the current one.
std::string oneFolder(Words w) { return w.empty() ? "." : w.front(); }

Status bundleKeygen(M&, Words, F f, T) {
  KV_TRY(core::WriteKeyPair(f.output));
  // The public key is read back from the file, so the fingerprint shown belongs to what was
  // written to disk.
  auto pub = utils::ReadFile(f.output + ".pub");
  if (!pub) return std::unexpected(pub.error());
  KV_ASSIGN_OR_RETURN(const std::string fingerprint, signing::Fingerprint(*pub));
  PrintOut(fmt::format("{}: private key (keep it off the hosts)\n{}.pub: public key, fingerprint {}\n", f.output,
                       f.output, fingerprint));
  return {};
}

// The two trailing values of an entry are changesHost and writesLog, in that order, and both are
// true when left out. So install takes the host lock and keeps a log, "bundle create" with one
// false only keeps a log, and report with two does neither. A new command that must not take the
// lock has to say so here.
std::map<std::vector<std::string>, Leaf> hostLeaves() {
  return {
      {{"install"}, {"Failed to install: ", install}},
      {{"uninstall"},
       {"Failed to uninstall: ",
        [](M& m, Words, F f, T) -> Status {
          // The question comes before any removal, so a refusal ends the command with the host
          // untouched by it.
          KV_TRY(confirmUninstall(m, f.yes, f.removeVolumes));
          return m.Uninstall();
        }}},
      {{"report"}, {"Failed to generate report: ", report, false, false}},
      {{"bundle", "create"},
       {"Failed to create bundle: ", [](M& m, Words, F f, T) { return m.CreateBundle(f.arch, f.output, f.key); },
        false}},
      {{"bundle", "keygen"}, {"Failed to make a key pair: ", bundleKeygen, false}},
      {{"bundle", "manifest"},
       {"Failed to write the bundle manifest: ",
        [](M& m, Words w, F f, T) { return m.WriteBundleManifest(oneFolder(w), f.arch); }, false}},
      {{"bundle", "sign"},
       {"Failed to sign the bundle: ", [](M& m, Words w, F f, T) { return m.SignBundle(oneFolder(w), f.arch, f.key); },
        false}},
      {{"bundle", "verify"},
       {"Failed to verify the bundle: ",
        [](M& m, Words w, F f, T) { return m.VerifyBundle(oneFolder(w), f.arch, f.keys); }, false, false}},
      {{"deps", "install"}, {"Failed to install dependencies: ", [](M& m, Words, F, T) { return m.InstallDeps(); }}},
      {{"deps", "uninstall"}, {"Failed to remove dependencies: ", [](M& m, Words, F, T) { return m.UninstallDeps(); }}},
      {{"deps", "update"}, {"Failed to update dependencies: ", [](M& m, Words, F, T) { return m.UpdateDeps(); }}},
  };
}

std::map<std::vector<std::string>, Leaf> applicationLeaves() {
  return {
      {{"app", "create"}, {"Failed to create initialize application: ", [](M& m, Words, F, T) { return m.InitApp(); }}},
      {{"app", "init"}, {"Failed to initialize: ", [](M& m, Words, F, T) { return m.Initialize(); }}},
      {{"app", "build"}, {"Failed to build application: ", [](M& m, Words w, F, T) { return m.BuildApp(w); }}},
      {{"app", "restart"},
       {"Failed to stop application: ",
        [](M& m, Words w, F, T failureText) -> Status {
          // The stop runs inside the undo as well, so an interrupt during either half shuts down
          // the named services.
          return bringingUp(m, w, [&]() -> Status {
            // A failing stop ends the command before the start.
            KV_TRY(m.StopApp(w));
            // Changes the caller's text from here on: a failing stop is reported as "Failed to
            // stop application: ", a failing start with this one.
            failureText = "Failed to run application: ";
            return m.RunApp(w);
          });
        }}},
      {{"app", "start"},
       {"Failed to run application: ",
        [](M& m, Words w, F, T) { return bringingUp(m, w, [&] { return m.RunApp(w); }); }}},
      {{"app", "stop"}, {"Failed to stop application: ", [](M& m, Words w, F, T) { return m.StopApp(w); }}},
      {{"app", "ps"},
       {"Failed to show application status: ", [](M& m, Words w, F, T) { return m.ShowAppStatus(w); }, false}},
      {{"app", "compose"},
       {"Failed to execute docker-compose command: ", [](M& m, Words w, F, T) { return m.ExecuteComposeCmd(w); },
        false}},
      {{"app", "reload"}, {"Failed to execute SQL files: ", [](M& m, Words, F f, T) { return m.ExecuteSQLFiles(f.service); }}},
  };
}

}  // namespace

const std::map<std::vector<std::string>, Leaf>& Leaves() {
  // Built on the first call and kept until the process ends, so references to its leaves stay
  // valid. merge does not overwrite: if two tables name the same path, the one merged first keeps
  // it.
  static const auto all = [] {
    auto leaves = hostLeaves();
    leaves.merge(applicationLeaves());
    leaves.merge(BackupLeaves());
    leaves.merge(ReleaseLeaves());
    return leaves;
  }();
  return all;
}

}  // namespace kv::cli

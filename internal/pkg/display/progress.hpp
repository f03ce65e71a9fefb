// The full-screen step display of the install and uninstall flows.
//
// A flow creates one Progress, adds all its steps, then starts and completes
// each in turn; every start and completion redraws the whole screen from the
// top left. Once every step is completed the closing blocks follow: for an
// installation the validation report, dependency versions, loaded images,
// database configuration and summary; for an uninstallation the remaining
// components and summary. Report setters fill the closing blocks and are
// called before the last CompleteStep.
//
// Used from the one thread of the flow that owns it; nothing here locks and
// nothing fails towards the caller (bad indices are ignored, write errors to
// the terminal too).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/report/inventory.hpp"
#include "internal/pkg/output/output.hpp"

namespace kv::display {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

struct Step {
  std::string Name;
  std::string Status;  // "Pending", "In Progress", "Completed" or "Failed"
  TimePoint StartTime{};
  TimePoint EndTime{};  // TimePoint{} until the step is completed
  bool IsCompleted = false;
  bool HasError = false;
  // Why a failed step failed, as one line; shown under the step in every
  // mode, so the closing screen says why without the log.
  std::string ErrorText;
};

struct DBInfo {
  std::string Host;
  std::string User;
  std::string Password;  // never drawn: shown as eight asterisks
  std::string Database;
};

struct ProgressReport {
  // component label -> "OK" or the failure text; drawn in label byte order
  std::map<std::string, std::string> ValidationResults;
  report::DependencyVersions Dependencies;
  std::vector<report::ImageInfo> Images;
  ::kv::display::DBInfo DBInfo;
  TimePoint StartTime{};
  TimePoint EndTime{};  // the last redraw at which every step was completed
  // Lines the operator must see that belong to no step (a mount that could
  // only be detached lazily, a host that had nothing to remove); drawn under
  // the closing summary.
  std::vector<std::string> Notes;
};

class Progress {
 public:
  using Now = std::function<TimePoint()>;

  // Clears the screen (without drawing) in the output's Screen mode, which
  // with its colour rule decides how everything is drawn. `now` is a seam for
  // tests; the flows use the steady clock.
  // In Plain mode every step change is one line and the closing blocks are
  // written once, without colour; in Quiet mode only failed steps and the
  // closing summary are written.
  Progress(bool isUninstall, output::Output& out, Now now = &Clock::now);

  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Appends a "Pending" step. Only the first call draws. The reference stays
  // valid for the life of the Progress.
  Step& AddStep(std::string name);
  // Marks the step "In Progress" and the current one, and draws.
  void StartStep(int index);
  // Marks the step completed, "Failed" when err is set (its text shown under
  // the step), else "Completed", and draws.
  void CompleteStep(int index, std::optional<Error> err = std::nullopt);
  void CompleteStep(int index, const Status& result);

  // Where each step's start and end (with the error, when it failed) and each
  // detail line are recorded as well, whatever the display shows: the log.
  void SetStepLog(std::function<void(const std::string&)> log) { stepLog_ = std::move(log); }
  // A line about the current step's work ("Loading image mysql#8.0.37 (1/4)…
  // done, 2.1 s"): its own line off a terminal, the line under the current
  // step on the screen until the next one, nothing when quiet.
  void StepDetail(const std::string& line);

  void AddValidationResult(const std::string& component, const std::string& result);
  void AddImage(const std::string& name, const std::string& version);
  void SetDependencyVersions(const report::DependencyVersions& versions);
  void AddNote(std::string note);
  void SetDBInfo(const std::string& host, const std::string& user, const std::string& password,
                 const std::string& database);

  const std::deque<Step>& Steps() const { return steps_; }
  int Current() const { return current_; }
  const ProgressReport& Report() const { return report_; }

  static constexpr int MaxWidth = 80;

 private:
  void display();
  void displayLines(bool allDone);
  void write(const std::string& text);
  std::string paint(output::Colour colour, std::string_view text) const;
  void appendStepLine(int index);
  std::string plainStepLine(std::size_t index) const;
  // "    <reason>\n" in red under a failed step, "" under any other.
  std::string errorLine(std::size_t index) const;
  void logStep(std::size_t index, const std::optional<Error>& err = std::nullopt);
  void appendUninstallBlocks();
  void appendInstallBlocks();
  void appendComponentRows();
  void appendSummary(const char* title, const char* unit, const char* done);
  void appendHeading(const char* title);
  void appendRule();

  output::Output& out_;
  Now now_;
  std::deque<Step> steps_;  // a deque keeps AddStep's references valid
  int current_ = 0;
  bool initialized_ = false;
  std::string buffer_;
  bool isUninstall_;
  output::Mode mode_;
  std::vector<std::string> shown_;  // each step's status as last written (Plain, Quiet)
  bool closed_ = false;
  ProgressReport report_;
  std::function<void(const std::string&)> stepLog_;
  std::string detail_;  // the current step's latest detail line (Screen)
};

// Convenience for the flows: a Progress on the given output with the steady clock.
std::unique_ptr<Progress> NewProgress(bool isUninstall, output::Output& out);

// Pads text with spaces to `width` characters (UTF-8 code points, not bytes);
// longer text is kept whole.
std::string PadRight(const std::string& text, std::size_t width);

// A duration rounded to whole seconds (halves away from zero) as "1h2m3s",
// leading zero units left out: "0s", "45s", "1m23s", "1h0m0s".
std::string FormatTotalTime(std::chrono::nanoseconds d);

}  // namespace kv::display

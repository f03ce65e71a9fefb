/*
 * Draws a flow's steps and closing blocks, either as a full screen rebuilt each time or as lines
 * written when a status changes. StartStep() and CompleteStep() change a step, clear the detail
 * line, pass a line to the step log and call display(), which picks the form by mode_. The screen
 * form fills buffer_ from all steps, while displayLines() compares each status with shown_ to find
 * what is new. Both append the closing blocks once every step is completed, so the report must be
 * filled by then.
 */
#include "internal/pkg/display/progress.hpp"

#include <cmath>

#include <fmt/core.h>
#include <fmt/printf.h>

namespace kv::display {

namespace {

using output::Colour;

std::optional<Colour> statusColour(const std::string& status) {
  if (status == "Completed") return Colour::Green;
  if (status == "In Progress") return Colour::Yellow;
  if (status == "Failed") return Colour::Red;
  return std::nullopt;
}

// An error text as one line of the display: line breaks become "; ".
std::string oneLine(const std::string& text) {
  std::string line;
  for (char c : text) {
    // Dropping the carriage return makes a CRLF break give one separator: "a\r\nb" becomes "a; b".
    if (c == '\r') continue;
    if (c == '\n') {
      line += "; ";
    } else {
      line += c;
    }
  }
  return line;
}

}  // namespace

std::string PadRight(const std::string& text, std::size_t width) {
  std::size_t chars = 0;
  for (unsigned char c : text) {
    // "é" is the bytes C3 A9: A9 & C0 is 80, so only C3 is counted and the text is one character
    // wide.
    if ((c & 0xC0) != 0x80) ++chars;  // continuation bytes belong to the previous character
  }
  if (chars >= width) return text;
  return text + std::string(width - chars, ' ');
}

std::string FormatTotalTime(std::chrono::nanoseconds d) {
  const double seconds = std::chrono::duration<double>(d).count();
  // Rounding comes before the split into units, so 59.6 s becomes 60 and prints "1m0s", not "60s";
  // 3725 s splits into 1 h, 125 / 60 = 2 m and 5 s.
  long long total = std::llround(seconds);
  if (total < 0) total = 0;
  const long long h = total / 3600;
  const long long m = total % 3600 / 60;
  const long long s = total % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

Progress::Progress(bool isUninstall, output::Output& out, Now now)
    : out_(out), now_(std::move(now)), isUninstall_(isUninstall), mode_(out.GetMode()) {
  report_.StartTime = now_();
  if (mode_ != output::Mode::Screen) return;
  // No steps are known yet, so the screen is only cleared here; the first AddStep() draws it.
  write("\x1b[H\x1b[2J");
}

std::unique_ptr<Progress> NewProgress(bool isUninstall, output::Output& out) {
  return std::make_unique<Progress>(isUninstall, out);
}

std::string Progress::paint(Colour colour, std::string_view text) const {
  return out_.Paint(output::Stream::Out, colour, text);
}

Step& Progress::AddStep(std::string name) {
  Step& step = steps_.emplace_back();
  step.Name = std::move(name);
  step.Status = "Pending";
  // Steps added later appear with the next redraw. In Plain and Quiet mode this first call writes
  // nothing, because displayLines() skips a Pending step.
  if (!initialized_) {
    initialized_ = true;
    display();
  }
  return step;
}

void Progress::StartStep(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= steps_.size()) return;
  current_ = index;
  Step& step = steps_[static_cast<std::size_t>(index)];
  step.StartTime = now_();
  step.Status = "In Progress";
  // The detail line belongs to the step before; left in place, it would be drawn under the new
  // current step.
  detail_.clear();
  logStep(static_cast<std::size_t>(index));
  display();
}

// StartStep() must have run for the same index, since the duration shown is EndTime minus
// StartTime. The step stays current_ until another one starts.
void Progress::CompleteStep(int index, std::optional<Error> err) {
  if (index < 0 || static_cast<std::size_t>(index) >= steps_.size()) return;
  Step& step = steps_[static_cast<std::size_t>(index)];
  step.EndTime = now_();
  step.IsCompleted = true;
  step.HasError = err.has_value();
  // The display needs one line, while logStep() below is given err itself and records the message
  // with its line breaks.
  step.ErrorText = err ? oneLine(err->message()) : std::string();
  step.Status = err ? "Failed" : "Completed";
  detail_.clear();
  logStep(static_cast<std::size_t>(index), err);
  display();
}

void Progress::StepDetail(const std::string& line) {
  if (stepLog_) stepLog_(line);
  if (mode_ == output::Mode::Quiet) return;
  if (mode_ == output::Mode::Plain) {
    write(output::StripEscapes(line) + "\n");
    return;
  }
  detail_ = line;
  display();
}

// "[2/7] Installing Docker Compose: Failed (0.3s)"
std::string Progress::plainStepLine(std::size_t index) const {
  const Step& step = steps_[index];
  std::string line = fmt::format("[{}/{}] {}: {}", index + 1, steps_.size(), step.Name, step.Status);
  if (step.IsCompleted) {
    line += fmt::sprintf(" (%0.1fs)", std::chrono::duration<double>(step.EndTime - step.StartTime).count());
  }
  return line;
}

std::string Progress::errorLine(std::size_t index) const {
  const Step& step = steps_[index];
  if (!step.HasError || step.ErrorText.empty()) return "";
  return "    " + paint(Colour::Red, step.ErrorText) + "\n";
}

void Progress::logStep(std::size_t index, const std::optional<Error>& err) {
  if (!stepLog_) return;
  stepLog_(plainStepLine(index) + (err ? ": " + err->message() : std::string()));
}

void Progress::CompleteStep(int index, const Status& result) {
  if (result) {
    CompleteStep(index, std::nullopt);
  } else {
    CompleteStep(index, result.error());
  }
}

void Progress::AddValidationResult(const std::string& component, const std::string& result) {
  report_.ValidationResults[component] = result;
}

void Progress::AddImage(const std::string& name, const std::string& version) {
  report_.Images.push_back({name, version});
}

void Progress::AddNote(std::string note) { report_.Notes.push_back(std::move(note)); }

void Progress::SetDependencyVersions(const report::DependencyVersions& versions) { report_.Dependencies = versions; }

void Progress::SetDBInfo(const std::string& host, const std::string& user, const std::string& password,
                         const std::string& database) {
  report_.DBInfo = {host, user, password, database};
}

void Progress::appendStepLine(int index) {
  const Step& step = steps_[static_cast<std::size_t>(index)];
  std::string prefix;
  // current_ starts at 0, so the first step has the arrow even while Pending. A mark and its space
  // take two columns, like the blanks of a waiting step, which keeps names aligned.
  if (index == current_ && !step.IsCompleted) {
    prefix = paint(Colour::Blue, "→") + " ";
  } else if (step.IsCompleted && step.HasError) {
    prefix = paint(Colour::Red, "✗") + " ";
  } else if (step.IsCompleted) {
    prefix = paint(Colour::Green, "✓") + " ";
  } else {
    prefix = "  ";
  }
  std::string duration;
  if (step.EndTime != TimePoint{}) {
    const double secs = std::chrono::duration<double>(step.EndTime - step.StartTime).count();
    duration = fmt::sprintf(" (%0.1fs)", secs);
  }
  const auto colour = statusColour(step.Status);
  buffer_ += fmt::format("{}{} [{}]{}\n", prefix, PadRight(step.Name, 30),
                         colour ? paint(*colour, step.Status) : step.Status, duration);
}

// One write per screen, so a redraw never shows half of the old frame. A
// failed write to the terminal is not the flow's problem.
void Progress::write(const std::string& text) { out_.Write(output::Stream::Out, text); }

// Off a terminal: a line for each step whose status changed, then the closing
// blocks once (Quiet: failed steps and the summary only).
void Progress::displayLines(bool allDone) {
  shown_.resize(steps_.size());
  std::string text;
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    const Step& step = steps_[i];
    if (step.Status == shown_[i] || step.Status == "Pending") continue;
    shown_[i] = step.Status;
    if (mode_ == output::Mode::Quiet && !step.HasError) continue;
    text += plainStepLine(i) + "\n" + errorLine(i);
  }
  // closed_ keeps the blocks from being written again if display() runs after the last step is
  // completed.
  if (allDone && !closed_) {
    closed_ = true;
    report_.EndTime = now_();
    buffer_.clear();
    if (isUninstall_) {
      appendUninstallBlocks();
    } else {
      appendInstallBlocks();
    }
    std::string blocks = buffer_;
    if (mode_ == output::Mode::Quiet) {
      // Quiet keeps everything from the summary's line on, the notes included. The cut goes back
      // to the line's start because an indent, and perhaps a colour code, stands before the title.
      const auto at = blocks.rfind(isUninstall_ ? "Uninstallation Summary" : "Installation Summary");
      // From the start of the summary's line, which may be the first line.
      const auto newline = at == std::string::npos ? std::string::npos : blocks.rfind('\n', at);
      blocks = at == std::string::npos ? std::string() : blocks.substr(newline == std::string::npos ? 0 : newline + 1);
    }
    text += blocks;
  }
  if (!text.empty()) write(output::StripEscapes(text));
}

void Progress::display() {
  bool allDone = true;
  for (const Step& s : steps_) allDone = allDone && s.IsCompleted;
  if (mode_ != output::Mode::Screen) {
    // With no steps the loop leaves allDone true; the check for empty steps keeps the closing
    // blocks, which are written only once, from going out too early.
    displayLines(allDone && !steps_.empty());
    return;
  }
  buffer_.clear();
  // Moves the cursor to the top left and clears from there on, so rows of a longer earlier frame
  // do not remain below the new one.
  buffer_ += "\x1b[H\x1b[J";
  buffer_ += "\n" + paint(Colour::Cyan, isUninstall_ ? "Uninstallation Progress" : "Installation Progress") + "\n";
  appendRule();
  for (int i = 0; i < static_cast<int>(steps_.size()); ++i) {
    appendStepLine(i);
    buffer_ += errorLine(static_cast<std::size_t>(i));
    if (i == current_ && !detail_.empty()) buffer_ += "    " + detail_ + "\n";
  }
  appendRule();

  if (allDone) {
    report_.EndTime = now_();
    if (isUninstall_) {
      appendUninstallBlocks();
    } else {
      appendInstallBlocks();
    }
  }

  write(buffer_);
}

}  // namespace kv::display

// The closing blocks under the steps, kept compact so that the whole final
// screen of an install (steps, validation, versions, images, database,
// summary) fits an 80×24 terminal.
#include <fmt/core.h>

#include "internal/pkg/display/progress.hpp"

namespace kv::display {
namespace {

// Widths in characters, as PadRight() counts them; a longer label or version is kept whole and
// pushes the rest of its row to the right.
constexpr std::size_t kLabelWidth = 20;
constexpr std::size_t kVersionWidth = 20;

// An empty string counts as blank too, since the search finds nothing in it.
bool isBlank(const std::string& s) { return s.find_first_not_of(" \t\n\r\v\f") == std::string::npos; }

// The mask has a fixed length, so it does not show how long the password is.
std::string maskPassword(const std::string& password) {
  return password.empty() ? std::string() : std::string("********");
}

// The version shown beside a component row; the dependencies row stands for
// git, the one dependency the tool installs.
std::string versionOf(const report::DependencyVersions& d, const std::string& label) {
  if (label == "Docker") return d.DockerVersion;
  if (label == "Docker Compose") return d.ComposeVersion;
  if (label == "Registry") return d.RegistryVersion;
  if (label == "JQ") return d.JQVersion;
  if (label == "Git") return d.GitVersion;
  // With a blank git version this falls through to "", which leaves the version column of the row
  // empty.
  if (label == "System Dependencies" && !isBlank(d.GitVersion)) return "git " + d.GitVersion;
  return "";
}

const char* const kComponentRows[] = {"Docker", "Docker Compose", "Registry", "JQ", "Git"};

// "  Label:              " then the items joined by ", ", wrapped under the
// first item so that no line passes the display's width.
std::string wrappedRow(const std::string& label, const std::vector<std::string>& items) {
  // 2 + 20 + 1 = 23 columns, where the first item starts, so wrapped lines align under it.
  const std::string indent(2 + kLabelWidth + 1, ' ');
  std::string text = "  " + PadRight(label, kLabelWidth) + " ";
  std::size_t column = indent.size();
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The comma is part of the item, so it is counted in the width and stays at the end of a line.
    const std::string item = items[i] + (i + 1 < items.size() ? "," : "");
    // The extra 1 is the joining space. At column 60 an item of 19 bytes ends at 80 and stays; one
    // of 20 wraps. The first item on a line is placed whatever its length.
    if (column > indent.size() && column + 1 + item.size() > static_cast<std::size_t>(Progress::MaxWidth)) {
      text += "\n" + indent;
      column = indent.size();
    } else if (column > indent.size()) {
      text += " ";
      ++column;
    }
    text += item;
    column += item.size();
  }
  return text + "\n";
}

}  // namespace

void Progress::appendRule() {
  for (int i = 0; i < MaxWidth; ++i) buffer_ += "─";
  buffer_ += '\n';
}

void Progress::appendHeading(const char* title) { buffer_ += paint(output::Colour::Cyan, title) + "\n"; }

// displayLines() searches for the title to cut the Quiet output, so the titles passed in must
// match the strings there. report_.EndTime must be set before this call, as the total time is
// taken from it.
void Progress::appendSummary(const char* title, const char* unit, const char* done) {
  int ok = 0, failed = 0;
  for (const Step& s : steps_) {
    if (s.IsCompleted && s.HasError) ++failed;
    if (s.IsCompleted && !s.HasError) ++ok;
  }
  buffer_ += fmt::format("  {}: {} {}, {}, {}, {}\n", paint(output::Colour::Cyan, title), steps_.size(), unit,
                         paint(output::Colour::Green, fmt::format("{} {}", ok, done)),
                         paint(output::Colour::Red, fmt::format("{} failed", failed)),
                         FormatTotalTime(report_.EndTime - report_.StartTime));
  appendRule();
  for (const auto& note : report_.Notes) buffer_ += fmt::format("  {}\n", note);
}

void Progress::appendUninstallBlocks() {
  const auto& d = report_.Dependencies;
  bool anySet = false;
  // Decides whether the block appears at all: with every version empty, the heading and its rule
  // are left out as well.
  for (const char* label : kComponentRows) anySet = anySet || !versionOf(d, label).empty();
  if (anySet) {
    appendHeading("Remaining Components");
    for (const char* label : kComponentRows) {
      const std::string version = versionOf(d, label);
      buffer_ += fmt::format("  {} {}\n", PadRight(label, kLabelWidth), isBlank(version) ? "-" : version);
    }
    appendRule();
  }
  appendSummary("Uninstallation Summary", "steps", "completed");
}

// One row a component: its version, and its check where the validation ran.
void Progress::appendComponentRows() {
  const auto& d = report_.Dependencies;
  if (report_.ValidationResults.empty()) {
    appendHeading("Dependency Versions");
    for (const char* label : kComponentRows) {
      buffer_ += fmt::format("  {} {}\n", PadRight(label, kLabelWidth), versionOf(d, label));
    }
  } else {
    appendHeading("Validation Report");
    // The rows follow the validation's labels, not kComponentRows, so a component without a result
    // has no row here.
    for (const auto& [label, result] : report_.ValidationResults) {
      buffer_ +=
          fmt::format("  {} {} [{}]\n", PadRight(label, kLabelWidth), PadRight(versionOf(d, label), kVersionWidth),
                      paint(result == "OK" ? output::Colour::Green : output::Colour::Red, result));
    }
  }
  appendRule();
}

void Progress::appendInstallBlocks() {
  appendComponentRows();
  if (!report_.Images.empty()) {
    std::vector<std::string> images;
    for (const auto& image : report_.Images) images.push_back(image.Name + ":" + image.Version);
    buffer_ += wrappedRow("Loaded Images:", images);
  }
  const auto& db = report_.DBInfo;
  if (!db.Host.empty()) {
    std::vector<std::string> parts = {db.Host, "user " + db.User, "password " + maskPassword(db.Password)};
    // The password is still the last part at this point; the replacement has to come before the
    // database name is added.
    if (db.Password.empty()) parts.back() = "no password";
    if (!db.Database.empty()) parts.push_back("database " + db.Database);
    buffer_ += wrappedRow("Database:", parts);
  }
  appendSummary("Installation Summary", "steps", "successful");
}

}  // namespace kv::display

// Golden screens of the step display, drawn against a fake clock into a
// string stream.
#include "internal/pkg/display/progress.hpp"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace kv::display {
namespace {

using std::chrono::milliseconds;

// Expands the markers of a golden screen: <C> cyan, <G> green, <R> red,
// <Y> yellow, <B> blue, <0> reset, <RULE> a rule line with its line feed.
std::string expand(std::string text) {
  // The rule is 80 copies of a three-byte character, so 240 bytes that fill 80 columns, plus one
  // line feed.
  std::string rule;
  for (int i = 0; i < 80; ++i) rule += "─";
  rule += "\n";
  // The mark for the rule takes in the line feed behind it, because its replacement brings its
  // own. A RULE mark at the very end of a text, with no line feed after it, would stay unexpanded.
  const std::pair<std::string, std::string> marks[] = {
      {"<C>", "\x1b[36m"}, {"<G>", "\x1b[32m"}, {"<R>", "\x1b[31m"}, {"<Y>", "\x1b[33m"},
      {"<B>", "\x1b[34m"}, {"<0>", "\x1b[0m"},  {"<RULE>\n", rule},
  };
  for (const auto& [mark, value] : marks) {
    // The search goes on behind the inserted value, so replaced text is not scanned again and the
    // loop ends even if a value were to contain its own mark.
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

// A whole screen: cursor home and erase, then the text.
std::string golden(const std::string& text) { return "\x1b[H\x1b[J" + expand(text); }

// Holds the clock, the stream and the output that a Progress under test works with. Time stands
// still unless a test calls advance(), so step times in the expected screens are exact. Reading
// the stream through drawn() or lastScreen() also empties it, which lets a test separate what one
// call wrote from what came before.
class ProgressTest : public ::testing::Test {
 protected:
  // Starts one hour past the epoch, so that a time read from this clock differs from a default
  // TimePoint, which the failed-step test takes to mean that no end was recorded.
  TimePoint now_ = TimePoint{} + std::chrono::hours(1);

  // Builds a Progress on a coloured screen. The clock is a lambda that reads now_ through this on
  // each call, so a later advance() is seen by a Progress that already exists.
  std::unique_ptr<Progress> make(bool uninstall) {
    return std::make_unique<Progress>(uninstall, outputFor(output::Mode::Screen, true), [this] { return now_; });
  }
  void advance(milliseconds ms) { now_ += ms; }
  // Everything written since the last call.
  std::string drawn() {
    std::string s = out_.str();
    // Emptying the buffer here is what makes the next call return only newer text.
    out_.str("");
    return s;
  }
  // The last screen written since the last call.
  std::string lastScreen() {
    // This consumes the earlier screens too, so a test that needs both must call drawn() and cut
    // the text itself. The search matches the erase sequence of a redraw, not the slightly
    // different one written on creation. Text without a redraw comes back whole.
    std::string s = drawn();
    auto at = s.rfind("\x1b[H\x1b[J");
    return at == std::string::npos ? s : s.substr(at);
  }

  // Adds seven steps, numbered 0 to 6. Tests that want the closing blocks must therefore end step
  // 6, and plain output counts them as [1/7] to [7/7].
  void addInstallSteps(Progress& p) {
    for (const char* name : {"Installing Docker", "Installing Docker Compose", "Installing Registry", "Installing Jq",
                             "Configure Env", "Loading Images", "Validating Installation"}) {
      p.AddStep(name);
    }
  }

  // An output over out_ in that mode, with or without colour (NO_COLOR on a
  // terminal).
  output::Output& outputFor(output::Mode mode, bool colour) {
    // Both sinks are the same stream, so nothing written to either escapes the checks. The facts
    // claim a terminal in every mode; plain and quiet come from the explicit choice alone.
    // Assigning here destroys the Output of the previous call, so a reference returned earlier
    // must no longer be used.
    output_ = std::make_unique<output::Output>(sink_, sink_, output::Facts{.outTerminal = true, .noColorSet = !colour},
                                               output::Choice{.mode = mode});
    return *output_;
  }

  // The order of these three members matters: the sink refers to the stream and the output is
  // built on the sink, so each is constructed after, and destroyed before, what it depends on.
  std::ostringstream out_;
  output::StreamSink sink_{out_};
  std::unique_ptr<output::Output> output_;
};

TEST_F(ProgressTest, CreationOnlyClearsTheScreen) {
  auto p = make(false);
  // Creation erases with 2J, while each redraw uses J, so golden() does not fit here.
  EXPECT_EQ(drawn(), "\x1b[H\x1b[2J");
}

TEST_F(ProgressTest, FirstAddStepDrawsOnePendingStepWithTheArrowLaterOnesDoNot) {
  auto p = make(false);
  drawn();
  p->AddStep("Installing Docker");
  // Step 0 is current from the beginning, which is why it has the arrow while still pending. Names
  // are padded to 30 columns and followed by a space: 17 characters, 13 of padding, then the
  // bracket.
  EXPECT_EQ(drawn(), golden("\n<C>Installation Progress<0>\n<RULE>\n"
                            "<B>→<0> Installing Docker              [Pending]\n<RULE>\n"));
  p->AddStep("Installing Docker Compose");
  // Later additions are stored but not drawn; they show up with the next redraw, for example the
  // one StartStep makes.
  EXPECT_EQ(drawn(), "");
  EXPECT_EQ(p->Steps().size(), 2u);
}

TEST_F(ProgressTest, RunningInstallShowsTheArrowOnTheCurrentStepOnly) {
  auto p = make(false);
  addInstallSteps(*p);
  p->StartStep(0);
  advance(milliseconds(12340));
  p->CompleteStep(0);
  p->StartStep(1);
  // 50 ms shows as 0.1s, because one decimal is kept and 0.05 held as a double lies just above the
  // half.
  advance(milliseconds(50));
  // A default Status counts as success, just like leaving the argument out.
  p->CompleteStep(1, Status{});
  p->StartStep(2);
  EXPECT_EQ(lastScreen(), golden("\n<C>Installation Progress<0>\n<RULE>\n"
                                 "<G>✓<0> Installing Docker              [<G>Completed<0>] (12.3s)\n"
                                 "<G>✓<0> Installing Docker Compose      [<G>Completed<0>] (0.1s)\n"
                                 "<B>→<0> Installing Registry            [<Y>In Progress<0>]\n"
                                 "  Installing Jq                  [Pending]\n"
                                 "  Configure Env                  [Pending]\n"
                                 "  Loading Images                 [Pending]\n"
                                 "  Validating Installation        [Pending]\n"
                                 "<RULE>\n"));
  // StartStep moves the current index; the arrow in the screen above follows it.
  EXPECT_EQ(p->Current(), 2);
}

TEST_F(ProgressTest, FailedStepShowsRedCrossAndNoClosingBlocks) {
  auto p = make(false);
  addInstallSteps(*p);
  p->StartStep(0);
  advance(milliseconds(1000));
  p->CompleteStep(0);
  p->StartStep(1);
  // 2.25 is exact in binary and so a true tie, which goes to the even digit: 2.2s, not 2.3s.
  advance(milliseconds(2250));
  p->CompleteStep(1, Error("download failed"));
  // No step has an arrow here: step 1 is still the current one but shows its cross, and step 2
  // gets the plain indent until it is started.
  EXPECT_EQ(lastScreen(), golden("\n<C>Installation Progress<0>\n<RULE>\n"
                                 "<G>✓<0> Installing Docker              [<G>Completed<0>] (1.0s)\n"
                                 "<R>✗<0> Installing Docker Compose      [<R>Failed<0>] (2.2s)\n"
                                 "    <R>download failed<0>\n"
                                 "  Installing Registry            [Pending]\n"
                                 "  Installing Jq                  [Pending]\n"
                                 "  Configure Env                  [Pending]\n"
                                 "  Loading Images                 [Pending]\n"
                                 "  Validating Installation        [Pending]\n"
                                 "<RULE>\n"));
  EXPECT_TRUE(p->Steps()[1].HasError);
  // An end time is recorded once the last step has ended. Step 1 of seven failed and nothing ran
  // after it, so the field keeps its default and no summary is drawn.
  EXPECT_EQ(p->Report().EndTime, TimePoint{});
}

// Fills every optional block before the last step ends, because ending that step is what draws
// them. The last step fails on purpose: the closing blocks appear after a failure as well.
TEST_F(ProgressTest, FinishedInstallDrawsEveryClosingBlock) {
  auto p = make(false);
  addInstallSteps(*p);
  for (int i = 0; i < 6; ++i) {
    p->StartStep(i);
    advance(milliseconds(10000));
    p->CompleteStep(i);
  }
  p->AddImage("nginx-amd64", "1.25");
  p->AddImage("mysql-amd64", "8.0");
  // The order is Docker, Docker Compose, Registry, JQ, Git. The empty third value leaves the
  // version column of the Registry row blank but keeps its width, so the brackets stay aligned.
  p->SetDependencyVersions({"28.0.0", "1.29.2", "", "1.7.1", "2.39.5"});
  p->SetDBInfo("mysql", "root", "s3cret", "app");
  p->StartStep(6);
  // Registry is added after System Dependencies but expected before it, so the report does not
  // follow the order of the calls. The System Dependencies row takes the Git version and puts
  // "git" in front.
  for (const char* row : {"Docker", "Docker Compose", "JQ", "System Dependencies"}) p->AddValidationResult(row, "OK");
  p->AddValidationResult("Registry", "ok");  // only the exact "OK" is green
  advance(milliseconds(29600));              // 89.6 s since creation
  p->CompleteStep(6, Error("installation validation failed"));
  const std::string screen = lastScreen();
  // The total is 6 × 10 s + 29.6 s = 89.6 s, which rounds to 90 s and reads 1m30s. It runs from
  // creation to the end of the last step.
  EXPECT_EQ(screen, golden("\n<C>Installation Progress<0>\n<RULE>\n"
                           "<G>✓<0> Installing Docker              [<G>Completed<0>] (10.0s)\n"
                           "<G>✓<0> Installing Docker Compose      [<G>Completed<0>] (10.0s)\n"
                           "<G>✓<0> Installing Registry            [<G>Completed<0>] (10.0s)\n"
                           "<G>✓<0> Installing Jq                  [<G>Completed<0>] (10.0s)\n"
                           "<G>✓<0> Configure Env                  [<G>Completed<0>] (10.0s)\n"
                           "<G>✓<0> Loading Images                 [<G>Completed<0>] (10.0s)\n"
                           "<R>✗<0> Validating Installation        [<R>Failed<0>] (29.6s)\n"
                           "    <R>installation validation failed<0>\n"
                           "<RULE>\n"
                           "<C>Validation Report<0>\n"
                           "  Docker               28.0.0               [<G>OK<0>]\n"
                           "  Docker Compose       1.29.2               [<G>OK<0>]\n"
                           "  JQ                   1.7.1                [<G>OK<0>]\n"
                           "  Registry                                  [<R>ok<0>]\n"
                           "  System Dependencies  git 2.39.5           [<G>OK<0>]\n"
                           "<RULE>\n"
                           "  Loaded Images:       nginx-amd64:1.25, mysql-amd64:8.0\n"
                           "  Database:            mysql, user root, password ********, database app\n"
                           "  <C>Installation Summary<0>: 7 steps, <G>6 successful<0>, <R>1 failed<0>, 1m30s\n"
                           "<RULE>\n"));
  // The password must not appear anywhere on the screen, not only be masked in its own row.
  EXPECT_EQ(screen.find("s3cret"), std::string::npos);
}

// With no validation results the versions get a block of their own in place of the report. Images
// and database vanish completely when there is nothing to show, while the version rows stay, with
// blank values.
TEST_F(ProgressTest, FinishedInstallLeavesOutEmptyOptionalBlocks) {
  auto p = make(false);
  p->AddStep("Only");
  p->StartStep(0);
  p->SetDBInfo("", "root", "pw", "app");  // no host: no database block
  p->CompleteStep(0);
  // The version rows end in spaces because the name is padded to 20 columns and followed by a
  // separator even when the value is empty.
  EXPECT_EQ(lastScreen(), golden("\n<C>Installation Progress<0>\n<RULE>\n"
                                 "<G>✓<0> Only                           [<G>Completed<0>] (0.0s)\n"
                                 "<RULE>\n"
                                 "<C>Dependency Versions<0>\n"
                                 "  Docker               \n"
                                 "  Docker Compose       \n"
                                 "  Registry             \n"
                                 "  JQ                   \n"
                                 "  Git                  \n"
                                 "<RULE>\n"
                                 "  <C>Installation Summary<0>: 1 steps, <G>1 successful<0>, <R>0 failed<0>, 0s\n"
                                 "<RULE>\n"));
}

// An empty password is stated as "no password" instead of being masked, since asterisks would
// suggest that one is set. An empty database name drops its part of the row.
TEST_F(ProgressTest, DatabaseBlockWithoutDatabaseAndEmptyPassword) {
  auto p = make(false);
  p->AddStep("Only");
  p->StartStep(0);
  p->SetDBInfo("mysql", "app", "", "");
  p->CompleteStep(0);
  const std::string screen = lastScreen();
  EXPECT_NE(screen.find("  Database:            mysql, user app, no password\n"), std::string::npos) << screen;
  // Lower case and the trailing space matter: the label "Database:" is on the screen and must not
  // count as a match.
  EXPECT_EQ(screen.find("database "), std::string::npos);
}

// An uninstall with no versions set has no component block, and its summary says "completed" where
// an install says "successful". Seven steps of 500 ms make 3.5 s, which rounds up to 4s.
TEST_F(ProgressTest, FinishedUninstallShowsOnlyTheSummary) {
  auto p = make(true);
  const char* names[] = {"Stopping Application", "Uninstalling Registry", "Uninstalling Docker Compose",
                         "Uninstalling jq",      "Uninstalling Docker",   "Uninstalling Git",
                         "Cleaning Up"};
  for (const char* n : names) p->AddStep(n);
  for (int i = 0; i < 7; ++i) {
    p->StartStep(i);
    advance(milliseconds(500));
    if (i == 6) {
      p->CompleteStep(i, Error("cleanup errors: x"));
    } else {
      p->CompleteStep(i);
    }
  }
  EXPECT_EQ(lastScreen(), golden("\n<C>Uninstallation Progress<0>\n<RULE>\n"
                                 "<G>✓<0> Stopping Application           [<G>Completed<0>] (0.5s)\n"
                                 "<G>✓<0> Uninstalling Registry          [<G>Completed<0>] (0.5s)\n"
                                 "<G>✓<0> Uninstalling Docker Compose    [<G>Completed<0>] (0.5s)\n"
                                 "<G>✓<0> Uninstalling jq                [<G>Completed<0>] (0.5s)\n"
                                 "<G>✓<0> Uninstalling Docker            [<G>Completed<0>] (0.5s)\n"
                                 "<G>✓<0> Uninstalling Git               [<G>Completed<0>] (0.5s)\n"
                                 "<R>✗<0> Cleaning Up                    [<R>Failed<0>] (0.5s)\n"
                                 "    <R>cleanup errors: x<0>\n"
                                 "<RULE>\n"
                                 "  <C>Uninstallation Summary<0>: 7 steps, <G>6 completed<0>, <R>1 failed<0>, 4s\n"
                                 "<RULE>\n"));
}

// Once versions are set, an uninstall lists what is left on the host. One real version is enough
// to bring up the whole block, and each blank entry is drawn as a dash, where an install leaves
// the place empty.
TEST_F(ProgressTest, UninstallRemainingComponentsShowsBlankVersionsAsDash) {
  auto p = make(true);
  p->AddStep("Cleaning Up");
  // The second value is spaces only and must count as blank, just like the empty ones.
  p->SetDependencyVersions({"", "   ", "2.8.2", "", ""});
  p->StartStep(0);
  p->CompleteStep(0);
  const std::string screen = lastScreen();
  EXPECT_NE(screen.find(expand("<C>Remaining Components<0>\n"
                               "  Docker               -\n"
                               "  Docker Compose       -\n"
                               "  Registry             2.8.2\n"
                               "  JQ                   -\n"
                               "  Git                  -\n"
                               "<RULE>\n"
                               "  <C>Uninstallation Summary<0>: 1 steps")),
            std::string::npos)
      << screen;
}

// The first name has 19 characters and gets 11 spaces to reach column 30. Padding by its 24 bytes
// would add only 6 and shift the bracket five columns to the left. The second name has 47
// characters, is not cut, and keeps one space before the bracket.
TEST_F(ProgressTest, WidthsCountCharactersNotBytesAndLongNamesAreKept) {
  auto p = make(false);
  p->AddStep("Überprüfung ✓ läuft");  // 19 characters, 24 bytes
  p->AddStep("A step name that is well over thirty characters");
  // Step 1 may start although step 0 never did; step 0 then stays pending and loses the arrow.
  p->StartStep(1);
  EXPECT_EQ(lastScreen(), golden("\n<C>Installation Progress<0>\n<RULE>\n"
                                 "  Überprüfung ✓ läuft            [Pending]\n"
                                 "<B>→<0> A step name that is well over thirty characters [<Y>In Progress<0>]\n"
                                 "<RULE>\n"));
}

TEST_F(ProgressTest, OutOfRangeIndicesAreIgnored) {
  auto p = make(false);
  p->AddStep("Only");
  drawn();
  // With one step the only valid index is 0. The values cover a negative index, the first one past
  // the end and one far beyond it.
  for (int index : {-1, 1, 7}) {
    p->StartStep(index);
    p->CompleteStep(index, Error("x"));
  }
  // Neither call may redraw, move the current step or change a state, even when an error is passed
  // along.
  EXPECT_EQ(drawn(), "");
  EXPECT_EQ(p->Current(), 0);
  EXPECT_EQ(p->Steps()[0].Status, "Pending");
}

TEST_F(ProgressTest, AddStepReferencesStayValid) {
  auto p = make(false);
  Step& first = p->AddStep("first");
  // A std::vector would reallocate during a hundred additions and leave the first reference
  // dangling, so the steps need storage that keeps its elements in place.
  for (int i = 0; i < 100; ++i) p->AddStep("more");
  p->StartStep(0);
  // Reading through the old reference proves that it names the live step and not a copy.
  EXPECT_EQ(first.Status, "In Progress");
}

// Width is a minimum and not a limit. The text of an arrow and an accented letter is 5 bytes but 2
// characters, so width 4 adds two spaces; six letters at width 3 come back uncut.
TEST(PadRightTest, CountsCharacters) {
  struct Case {
    std::string text;
    std::size_t width;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc  "}, {"", 3, "   "}, {"→é", 4, "→é  "}, {"abcdef", 3, "abcdef"}, {"✗✓→", 3, "✗✓→"},
  };
  for (const auto& c : cases) EXPECT_EQ(PadRight(c.text, c.width), c.want) << c.text;
}

// Rounding comes before the split into units: 3599500 ms becomes 3600 s and so 1h0m0s, never
// 59m60s. Zero units are dropped only at the front, and hours do not turn into days: 90061 s is
// 25h1m1s.
TEST(FormatTotalTimeTest, RoundsToSecondsAndDropsLeadingZeroUnits) {
  using std::chrono::milliseconds;
  struct Case {
    long long ms;
    const char* want;
  } cases[] = {
      {0, "0s"},           {499, "0s"},         {500, "1s"},           {45000, "45s"},
      {83000, "1m23s"},    {89400, "1m29s"},    {89600, "1m30s"},      {3600000, "1h0m0s"},
      {3723000, "1h2m3s"}, {3599500, "1h0m0s"}, {90061000, "25h1m1s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTotalTime(milliseconds(c.ms)), c.want) << c.ms << " ms";
  }
}

// Off a terminal: a line per step change and the closing blocks once, never
// an escape code; quiet: only what failed and the summary.
TEST_F(ProgressTest, PlainAndQuietWriteLinesWithoutEscapes) {
  // Texts that must and must not occur in the output of one mode. In the quiet case "Installing
  // Docker: " carries its colon so that the failed "Installing Docker Compose: " does not match
  // it.
  struct Case {
    output::Mode mode;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {output::Mode::Plain,
       {"[1/7] Installing Docker: In Progress\n", "[1/7] Installing Docker: Completed (2.0s)\n",
        "[2/7] Installing Docker Compose: Failed (0.0s)\n    no compose\n",
        "\nLoading image mysql#8.0.37 (1/4)… done, 2.1 s\n", "Validation Report", "Installation Summary"},
       {}},
      {output::Mode::Quiet,
       {"[2/7] Installing Docker Compose: Failed (0.0s)\n    no compose\n", "Installation Summary"},
       {"Installing Docker: ", "In Progress", "Validation Report", "Loading image"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    // The Progress lives for one round only, so it is gone before outputFor() replaces the Output
    // it was given.
    Progress p(false, outputFor(c.mode, false), [this] { return now_; });
    addInstallSteps(p);
    p.StartStep(0);
    advance(milliseconds(2000));
    p.CompleteStep(0);
    p.StartStep(1);
    p.CompleteStep(1, Error("no compose"));
    // One result is enough to select the validation report instead of the list of versions.
    p.AddValidationResult("Docker", "OK");
    for (int i = 2; i < 7; ++i) {
      p.StartStep(i);
      // The detail carries escape codes of its own, which plain output has to remove; the expected
      // text has none.
      if (i == 5) p.StepDetail("Loading image \x1b[1mmysql#8.0.37\x1b[0m (1/4)… done, 2.1 s");
      p.CompleteStep(i);
    }
    const std::string out = drawn();
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    for (const auto& want : c.present) EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    for (const auto& not_ : c.absent) EXPECT_EQ(out.find(not_), std::string::npos) << not_ << "\n" << out;
    // Each change is written once.
    EXPECT_EQ(out.find("Installing Docker: Completed"), out.rfind("Installing Docker: Completed"));
  }
}

// The closing screen of an uninstall whose clean-up was refused tells why in
// every mode, one line under the failed step, whatever the error's own line
// breaks; a step that succeeded gets no such line.
TEST_F(ProgressTest, EveryModeShowsWhyAStepFailedUnderIt) {
  struct Case {
    const char* name;
    output::Mode mode;
    bool colour;
    std::string failed;  // the failed step's line as this mode writes it
  } cases[] = {
      {"screen", output::Mode::Screen, true, expand("<R>✗<0> Cleaning Up                    [<R>Failed<0>] (0.0s)\n")},
      {"screen without colour", output::Mode::Screen, false, "✗ Cleaning Up                    [Failed] (0.0s)\n"},
      {"plain", output::Mode::Plain, false, "[2/2] Cleaning Up: Failed (0.0s)\n"},
      {"quiet", output::Mode::Quiet, false, "[2/2] Cleaning Up: Failed (0.0s)\n"},
  };
  const std::string reason = "cleanup errors: Failed to remove /data/docker: Read-only file system";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Progress p(true, outputFor(c.mode, c.colour), [this] { return now_; });
    p.AddStep("Uninstalling jq");
    p.AddStep("Cleaning Up");
    p.StartStep(0);
    p.CompleteStep(0);
    p.StartStep(1);
    // The line break in the error must come out as "; ", so that the reason stays on one line.
    p.CompleteStep(1, Error(reason + "\nsecond line"));
    std::string out = drawn();
    // Each redraw repeats the steps, so only the last screen is kept before the number of copies
    // is checked.
    if (c.mode == output::Mode::Screen) out = out.substr(out.rfind("\x1b[H\x1b[J"));
    const std::string why =
        c.colour ? expand("    <R>" + reason + "; second line<0>\n") : "    " + reason + "; second line\n";
    // Searching for both lines as one string also proves that the reason stands directly under its
    // step, with nothing in between.
    EXPECT_NE(out.find(c.failed + why), std::string::npos) << out;
    EXPECT_EQ(out.find("    " + reason), out.rfind("    " + reason)) << "written twice: " << out;
    EXPECT_NE(out.find("Uninstallation Summary"), std::string::npos) << out;
    EXPECT_EQ(p.Steps()[0].ErrorText, "");
  }
}

// Quiet: the summary is written even when it is the only closing block.
TEST_F(ProgressTest, QuietWritesTheSummaryWhenNothingComesBeforeIt) {
  Progress p(true, outputFor(output::Mode::Quiet, false), [this] { return now_; });
  p.AddStep("Cleaning Up");
  p.StartStep(0);
  p.CompleteStep(0);
  // The whole output is compared: the successful step writes nothing, and the summary comes
  // without a blank line or a rule in front, only with the closing rule.
  EXPECT_EQ(drawn(), expand("  Uninstallation Summary: 1 steps, 1 completed, 0 failed, 0s\n<RULE>\n"));
}

// NO_COLOR on a terminal: the screen is still redrawn in place, in one colour.
TEST_F(ProgressTest, TheScreenWithoutColourKeepsItsRedrawOnly) {
  Progress p(false, outputFor(output::Mode::Screen, false), [this] { return now_; });
  addInstallSteps(p);
  p.StartStep(0);
  p.CompleteStep(0);
  const std::string out = drawn();
  EXPECT_NE(out.find("\x1b[H\x1b[J"), std::string::npos) << out;
  // This prefix begins each of the colour codes that expand() knows except the reset, and none of
  // the cursor codes.
  EXPECT_EQ(out.find("\x1b[3"), std::string::npos) << "a colour was written: " << out;
  // The word touches both brackets only if no colour code was written between them.
  EXPECT_NE(out.find("[Completed]"), std::string::npos) << out;
}

// On the screen a detail line sits under the current step until the step
// ends; the step log gets every start, end (with the error) and detail.
TEST_F(ProgressTest, DetailLinesAndTheStepLog) {
  auto p = make(false);
  std::vector<std::string> log;
  p->SetStepLog([&log](const std::string& line) { log.push_back(line); });
  p->AddStep("Loading Images");
  p->AddStep("Validating Installation");
  p->StartStep(0);
  p->StepDetail("Loading image mysql#8.0.37 (1/4)… done, 2.1 s");
  EXPECT_NE(lastScreen().find(expand("[<Y>In Progress<0>]\n    Loading image mysql#8.0.37 (1/4)… done, 2.1 s\n")),
            std::string::npos);
  advance(milliseconds(1500));
  p->CompleteStep(0);
  // Completing the step redraws at once, so the last screen already lacks the detail.
  EXPECT_EQ(lastScreen().find("Loading image"), std::string::npos) << "the detail outlived its step";
  p->StartStep(1);
  p->CompleteStep(1, Error("installation validation failed"));
  // The log holds plain text with no colour marks. An error is appended after a colon on the same
  // line, unlike on the screen, and a detail is passed on without the step number.
  EXPECT_EQ(log, (std::vector<std::string>{"[1/2] Loading Images: In Progress",
                                            "Loading image mysql#8.0.37 (1/4)… done, 2.1 s",
                                            "[1/2] Loading Images: Completed (1.5s)",
                                            "[2/2] Validating Installation: In Progress",
                                            "[2/2] Validating Installation: Failed (0.0s): installation validation failed"}));
}

// A whole install's last screen, with every block filled as a real host
// fills it, fits a terminal of 80 columns and 24 lines.
TEST_F(ProgressTest, TheFinalInstallScreenFitsEightyByTwentyFour) {
  auto p = make(false);
  addInstallSteps(*p);
  for (int i = 0; i < 6; ++i) {
    p->StartStep(i);
    advance(milliseconds(12345));
    p->CompleteStep(i);
  }
  // On one line these four images would need 23 columns of label and 92 of text, 115 in all, so
  // the list has to be broken to fit 80.
  for (const auto& [name, version] : std::vector<std::pair<std::string, std::string>>{
           {"node-base-amd64", "20-alpine"}, {"nginx-amd64", "1.26-alpine"}, {"mysql-amd64", "8.0.37"},
           {"node-amd64", "20-alpine"}}) {
    p->AddImage(name, version);
  }
  p->SetDependencyVersions({"28.0.0", "2.29.7", "2.8.3", "1.7.1", "2.39.5"});
  p->SetDBInfo("mysql", "root", "secret", "app");
  p->StartStep(6);
  for (const char* row : {"Docker", "Docker Compose", "JQ", "Registry", "System Dependencies"})
    p->AddValidationResult(row, "OK");
  p->CompleteStep(6);
  // Escape codes take no columns, so they are removed before anything is measured.
  const std::string screen = output::StripEscapes(lastScreen());
  int lines = 0;
  // Both positions are declared in the loop head because the step needs the end found in the body.
  // A last line without a line feed is measured as well.
  for (std::size_t at = 0, end; at < screen.size(); at = end + 1) {
    end = screen.find('\n', at);
    if (end == std::string::npos) end = screen.size();
    const std::string line = screen.substr(at, end - at);
    ++lines;
    std::size_t columns = 0;
    // Counts the bytes that are not UTF-8 continuation bytes, which gives one per character. The
    // rule has 240 bytes and counts as exactly 80, the most allowed.
    for (unsigned char c : line) columns += (c & 0xC0) != 0x80;
    EXPECT_LE(columns, 80u) << line;
  }
  // The cursor rests on the line after the last one.
  EXPECT_LE(lines, 24) << screen;
  // Breaking the list must neither split a name from its version nor drop an image from the
  // middle.
  EXPECT_NE(screen.find("mysql-amd64:8.0.37"), std::string::npos) << screen;
}

}  // namespace
}  // namespace kv::display

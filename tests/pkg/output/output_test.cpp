/*
 * Checks how facts about the two streams and the user's choices become a mode, a colour setting
 * for each stream and the bytes that reach each sink. The tests that write do so into string
 * streams, so the result depends on the facts passed in and not on where the tests run. A large
 * table follows both streams through each condition. Smaller tests then cover cursor movement
 * without colour, discarded and failing streams, the default width and the parsing of mode names.
 */
#include "internal/pkg/output/output.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace kv::output;

// Serves both ways: it is what Paint must produce for red where colour is on, and it is the
// handwritten input that must come out as "ok" where colour is off.
constexpr const char* kRedOk = "\x1b[31mok\x1b[0m";

// Each condition that decides the mode and the colour of each stream, and
// where a line for standard output, a line for standard error and a JSON
// document end up.
TEST(Output, ModeColourAndDestinationForEachCondition) {
  const Facts terminal{.outTerminal = true, .errTerminal = true, .columns = 100};
  struct Case {
    const char* name;
    Facts facts;
    Choice choice;
    // The mode asked for if there is one; otherwise it follows from the terminal facts. NO_COLOR
    // takes away the colour but leaves Screen, while TERM=dumb takes away both.
    Mode mode;
    bool colourOut, colourErr;
    const char* out;  // what each sink holds after one line to each stream
    const char* err;
  } cases[] = {
      {"both terminals", terminal, {}, Mode::Screen, true, true, kRedOk, kRedOk},
      {"NO_COLOR",
       {.outTerminal = true, .errTerminal = true, .noColorSet = true},
       {},
       Mode::Screen,
       false,
       false,
       "ok",
       "ok"},
      {"TERM=dumb",
       {.outTerminal = true, .errTerminal = true, .dumbTerminal = true},
       {},
       Mode::Plain,
       false,
       false,
       "ok",
       "ok"},
      {"--no-color", terminal, {.noColor = true}, Mode::Screen, false, false, "ok", "ok"},
      {"standard output a file", {.errTerminal = true}, {}, Mode::Plain, false, true, "ok", kRedOk},
      {"standard error a file", {.outTerminal = true}, {}, Mode::Screen, true, false, kRedOk, "ok"},
      {"both files", {}, {}, Mode::Plain, false, false, "ok", "ok"},
      // Plain and quiet are plain text on standard output, a terminal or not.
      {"plain asked for on a terminal", terminal, {.mode = Mode::Plain}, Mode::Plain, false, true, "ok", kRedOk},
      {"quiet asked for on a terminal", terminal, {.mode = Mode::Quiet}, Mode::Quiet, false, true, "ok", kRedOk},
      {"quiet asked for", {}, {.mode = Mode::Quiet}, Mode::Quiet, false, false, "ok", "ok"},
      {"screen asked for through a pipe", {}, {.mode = Mode::Screen}, Mode::Screen, true, false, kRedOk, "ok"},
      {"screen asked for, NO_COLOR",
       {.noColorSet = true},
       {.mode = Mode::Screen},
       Mode::Screen,
       false,
       false,
       "ok",
       "ok"},
      // The document alone on standard output; the line meant for it joins
      // standard error's, and the display follows standard error's terminal.
      {"JSON, standard error a terminal",
       {.errTerminal = true},
       {.json = true},
       Mode::Screen,
       true,
       true,
       "{\n  \"a\": 1\n}\n",
       "\x1b[31mok\x1b[0m\x1b[31mok\x1b[0m"},
      {"JSON, standard error a file",
       {.outTerminal = true},
       {.json = true},
       Mode::Plain,
       false,
       false,
       "{\n  \"a\": 1\n}\n",
       "okok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream outText, errText;
    StreamSink out(outText), err(errText);
    Output output(out, err, c.facts, c.choice);
    EXPECT_EQ(output.GetMode(), c.mode);
    // Under JSON this answers for where the line really goes. In the last case standard output is
    // a terminal, yet colour is off because the line ends up on standard error, a file.
    EXPECT_EQ(output.ColourOn(Stream::Out), c.colourOut);
    EXPECT_EQ(output.ColourOn(Stream::Err), c.colourErr);
    output.Write(Stream::Out, output.Paint(Stream::Out, Colour::Red, "ok"));
    // Colour written by hand is taken out where the stream allows none.
    output.Write(Stream::Err, kRedOk);
    // Written after both lines, and still alone in the first sink: the line sent to Stream::Out
    // has gone to the second, which therefore holds "ok" twice.
    if (c.choice.json) output.Document({{"a", 1}});
    EXPECT_EQ(outText.str(), c.out);
    EXPECT_EQ(errText.str(), c.err);
  }
}

TEST(Output, WithoutColourTheCursorMovesStayAndTheColoursGo) {
  std::ostringstream text;
  StreamSink sink(text);
  Output output(sink, sink, {.noColorSet = true}, {.mode = Mode::Screen});
  // Only sequences ending in "m" set colour, so those are removed, the short reset "\x1b[m"
  // included. H, J and A move the cursor or clear the screen, and a redrawn display would break
  // without them.
  output.Write(Stream::Out, "\x1b[H\x1b[J\x1b[0;0;32mINFO\x1b[0m \x1b[3Adone\x1b[1;31m!\x1b[m");
  EXPECT_EQ(text.str(), "\x1b[H\x1b[JINFO \x1b[3Adone!");
}

TEST(Output, ADiscardedStreamTakesNothingMoreAndTheOtherGoesOn) {
  std::ostringstream outText, errText;
  StreamSink out(outText), err(errText);
  Output output(out, err, {});
  output.Write(Stream::Out, "before\n");
  // Affects later writes to this one stream; what was already written stays.
  output.Discard(Stream::Out);
  output.Write(Stream::Out, "after\n");
  output.Write(Stream::Err, "error\n");
  EXPECT_EQ(outText.str(), "before\n");
  EXPECT_EQ(errText.str(), "error\n");
}

TEST(Output, AFailedWriteIsReportedToWhoAsks) {
  std::ostringstream text;
  // A stream in this state refuses each insertion without throwing, which stands for a standard
  // output that can't be written.
  text.setstate(std::ios::badbit);
  StreamSink sink(text);
  Output output(sink, sink, {});
  // TryWrite hands the failure back to the caller, whereas Write returns nothing and the caller
  // goes on.
  EXPECT_FALSE(output.TryWrite(Stream::Out, "lost"));
  output.Write(Stream::Out, "lost too");  // no throw, no abort
}

TEST(Output, ColumnsFallBackToEighty) {
  std::ostringstream text;
  StreamSink sink(text);
  EXPECT_EQ(Output(sink, sink, {.columns = 132}).Columns(), 132);
  EXPECT_EQ(Output(sink, sink, {}).Columns(), 80);
}

TEST(Output, ParseModeAcceptsTheNamesAndAuto) {
  using Parsed = std::optional<std::optional<Mode>>;
  // The two layers of optional mean different things. An empty outer one is an unknown name; a
  // filled outer one with nothing inside is "auto", a valid answer that asks for no particular
  // mode. "json" is unknown here because Choice carries it as a separate flag.
  const struct {
    const char* text;
    Parsed want;
  } cases[] = {
      {"screen", Parsed(Mode::Screen)},        {"plain", Parsed(Mode::Plain)},      {"quiet", Parsed(Mode::Quiet)},
      {"auto", Parsed(std::optional<Mode>())}, {"", Parsed(std::optional<Mode>())}, {"json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseMode(c.text), c.want) << c.text;
}

}  // namespace

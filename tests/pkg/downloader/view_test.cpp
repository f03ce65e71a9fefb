/*
 * Checks the text of the download progress display byte for byte, escape codes included, and the
 * queue that puts its samples in order. The formatters and the bar are tested alone through tables
 * of edge values. The view tests then draw headers, samples and footers on a fake terminal that
 * collects its output in a string, and compare whole blocks or search within them. The last test
 * feeds the queue from two threads and reads the samples back.
 */
#include "internal/pkg/downloader/view.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kv::downloader {
namespace {

using namespace std::chrono_literals;

// A colour terminal of that width whose text is collected.
struct Terminal {
  // The same sink serves as both output streams, so everything written ends up in `text` in the
  // order it was written. `columns` overrides the width in `facts`.
  explicit Terminal(int columns = 80, output::Facts facts = {.outTerminal = true, .errTerminal = true})
      : output(sink, sink, withColumns(facts, columns)) {}
  static output::Facts withColumns(output::Facts facts, int columns) {
    facts.columns = columns;
    return facts;
  }
  std::string str() const { return text.str(); }

  // Declaration order matters: members are built in this order, `sink` refers to `text`, and
  // `output` is handed `sink`.
  std::ostringstream text;
  output::StreamSink sink{text};
  output::Output output;
};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The rule character takes three bytes in UTF-8, so it is repeated as a string, not as a char.
const std::string kRule = repeat("\u2500", 80) + "\n";
const std::string kFilled = "\033[32m\u2588\033[0m";
const std::string kEmpty = "\u2591";

// Counts matches that do not overlap. `needle` must not be empty, or the search would stay at the
// same position forever.
int count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

// Below 1024 the count is printed whole, negatives included; above, units step by 1024 with one
// decimal. The largest value is one short of 2^63, and 2^63 / 2^60 gives the 8.0 EB.
TEST(FormatBytes, Table) {
  const struct {
    std::int64_t bytes;
    const char* want;
  } cases[] = {
      {-5, "-5 B"},
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},  // the unit is chosen before rounding
      {1048576, "1.0 MB"},
      {5242880, "5.0 MB"},
      {268435456, "256.0 MB"},
      {1073741824, "1.0 GB"},
      {1099511627776LL, "1.0 TB"},
      {INT64_MAX, "8.0 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatBytes(c.bytes), c.want) << "bytes " << c.bytes;
}

// Negative means unknown. Fractions of a second are cut, not rounded, and hours do not turn into
// days: 3909 s is 3600 + 5 * 60 + 9, hence 1h05m09s.
TEST(FormatDuration, Table) {
  const struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {-1ns, "calculating..."},
      {-3h, "calculating..."},
      {0ns, "0s"},
      {999ms, "0s"},
      {42s, "42s"},
      {59s, "59s"},
      {60s, "1m00s"},
      {125s, "2m05s"},
      {3599s + 999ms, "59m59s"},
      {3600s, "1h00m00s"},
      {3909s, "1h05m09s"},
      {100h + 1s, "100h00m01s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(c.d.count()), c.want) << "ns " << c.d.count();
  }
}

TEST(ProgressBar, FilledCells) {
  const struct {
    double percent;
    // Cells are percent * 73 / 100 rounded down: 1.36 gives 0.99 and no cell, 1.37 gives 1.0001
    // and one, 99.9 gives 72.9 and 72. Values outside 0 to 100 are clamped.
    int filled;
  } cases[] = {{0, 0}, {1.36, 0}, {1.37, 1}, {50, 36}, {99.9, 72}, {100, 73}, {-3, 0}, {250, 73}};
  for (const auto& c : cases) {
    const std::string bar = progressBar(c.percent, 73, kFilled);
    EXPECT_EQ(count(bar, kFilled), c.filled) << c.percent << "%";
    EXPECT_EQ(count(bar, kEmpty), 73 - c.filled) << c.percent << "%";
    EXPECT_EQ(bar.front(), '[');
    EXPECT_EQ(bar.back(), ']');
  }
}

// The bar's line never reaches the terminal's last column, so it never
// wraps and the block is always redrawn three lines up.
TEST(ProgressView, TheBarLineFitsTheTerminal) {
  // The widths lie on both sides of the usual 80 columns, so the bar has to shrink as well as fit.
  for (const int columns : {80, 120, 60, 40}) {
    Terminal out(columns);
    ProgressView view(out.output);
    view.sample(ProgressInfo{1000, 1000, 1, 100.0, 0, 1, 1});
    const std::string line = out.str().substr(0, out.str().find('\n'));
    std::size_t shown = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      // Colour codes take no room on screen: jump to the closing 'm', which the loop's increment
      // then passes.
      if (line[i] == '\033') {
        i = line.find('m', i);
        continue;
      }
      // UTF-8 continuation bytes have the form 10xxxxxx and are left out, so a three-byte block
      // character counts as one column.
      shown += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
    }
    EXPECT_LT(shown, static_cast<std::size_t>(columns)) << columns << ": " << line;
    // Keeps the bar from passing by being tiny: at least 70 columns of 80, 50 of 60 and 30 of 40,
    // while at 120 columns 82 are enough.
    EXPECT_GE(shown, static_cast<std::size_t>(std::min(columns - 10, 82))) << columns << ": " << line;
  }
}

TEST(ProgressView, HeaderDescribesTheDownload) {
  Terminal out;
  ProgressView view(out.output);
  // 73400320 is 70 * 1048576 and 10485760 is 10 * 1048576, so seven full chunks make up the file.
  view.header(ViewHeader{"docker.tgz", 73400320, 7, 10485760, 50});
  EXPECT_EQ(out.str(), "\n\033[36mDownload Information\033[0m\n" + kRule +
                           "File: \033[34mdocker.tgz\033[0m\n"
                           "Size: 70.0 MB\n"
                           "Chunks: 7 \u00d7 10.0 MB\n"
                           "Threads: 50\n" +
                           kRule + "\n");
}

TEST(ProgressView, BlocksAreRedrawnInPlace) {
  Terminal out;
  ProgressView view(out.output);
  // The remaining time is in nanoseconds: 65'000'000'000 is 65 s, shown as 1m05s. The speed of
  // 2048.9 bytes per second shows as 2.0 KB/s.
  view.sample(ProgressInfo{1000, 500, 2048.9, 50.0, 65'000'000'000, 4, 2});
  const std::string first = out.str();
  // On 80 columns the bar has 70 cells: with two brackets and seven characters of percentage the
  // line is 79 wide.
  const std::string firstBlock = progressBar(50, 70, kFilled) + "  50.0%\n" +
                                 "\033[33mSpeed:\033[0m   2.0 KB/s  \033[33mETA:\033[0m    1m05s  "
                                 "\033[33mProgress:\033[0m 500 B/1000 B\n"
                                 "\033[33mChunks:\033[0m 2/4 complete\n";
  EXPECT_EQ(first, firstBlock);

  // Samples of parts found complete at planning: no speed, ETA unknown; the
  // longer ETA text is printed whole.
  view.sample(ProgressInfo{1000, 750, 0, 75.0, -1, 4, 3});
  // Drops the first block, so that only what the second sample wrote is compared.
  const std::string second = out.str().substr(first.size());
  // The prefix moves the cursor up three lines, the height of a block, and erases from there to
  // the end of the screen. The first block has none, as there was nothing to replace.
  EXPECT_EQ(second, "\33[3A\33[J" + progressBar(75, 70, kFilled) + "  75.0%\n" +
                        "\033[33mSpeed:\033[0m      0 B/s  \033[33mETA:\033[0m calculating...  "
                        "\033[33mProgress:\033[0m 750 B/1000 B\n"
                        "\033[33mChunks:\033[0m 3/4 complete\n");
}

TEST(ProgressView, NonFiniteSpeedShowsAsNothingMeasured) {
  Terminal out;
  ProgressView view(out.output);
  // An infinite speed has no integer value to convert to, so it must be caught before formatting;
  // the ETA of 0 is still shown.
  view.sample(ProgressInfo{10, 10, std::numeric_limits<double>::infinity(), 100, 0, 1, 1});
  EXPECT_NE(out.str().find("Speed:\033[0m      0 B/s"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("ETA:\033[0m       0s"), std::string::npos) << out.str();
}

TEST(ProgressView, FooterTellsTheOutcome) {
  Terminal ok;
  // The footer is drawn without a header or sample before it, so its output stands alone in the
  // text.
  ProgressView(ok.output).footer(125s, true);
  EXPECT_EQ(ok.str(), kRule + "\033[32mDownload completed in 2m05s\033[0m\n\n");

  Terminal failed;
  ProgressView(failed.output).footer(3s, false);
  EXPECT_EQ(failed.str(), kRule + "\033[31mDownload failed after 3s\033[0m\n\n");
}

// Without colour (NO_COLOR, TERM=dumb, --no-color) the block is still
// redrawn in place, and nothing else is an escape code.
TEST(ProgressView, WithoutColourOnlyTheRedrawIsAnEscapeCode) {
  Terminal out(80, {.outTerminal = true, .noColorSet = true});
  ProgressView view(out.output);
  view.header(ViewHeader{"docker.tgz", 1000, 1, 1000, 1});
  // Two samples cause exactly one redraw, the single sequence erased below.
  view.sample(ProgressInfo{1000, 500, 10, 50.0, 1, 1, 0});
  view.sample(ProgressInfo{1000, 1000, 10, 100.0, 0, 1, 1});
  view.footer(1s, true);
  const std::string shown = out.str();
  const std::string redraw = "\33[3A\33[J";
  std::string withoutRedraw = shown;
  // Must stop the test on failure: erasing at npos would throw.
  ASSERT_NE(shown.find(redraw), std::string::npos) << shown;
  withoutRedraw.erase(shown.find(redraw), redraw.size());
  // Equal only if the redraw was the sole escape code, since stripping removes every other one
  // too.
  EXPECT_EQ(output::StripEscapes(shown), withoutRedraw) << shown;
  EXPECT_NE(shown.find("File: docker.tgz\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Download completed in 1s\n"), std::string::npos) << shown;
  // Without a third argument the bar uses plain cells, so finding it shows that the cells carry no
  // colour.
  EXPECT_NE(shown.find(progressBar(50, 70)), std::string::npos) << shown;
}

// Workers number samples under their lock and put them after letting go of
// it, so they can arrive out of order; the view must still draw them in order.
TEST(SampleQueue, HandsSamplesOverInNumberOrder) {
  SampleQueue q;
  auto sample = [](std::uint64_t seq) {
    // The number is also stored in ChunksSuccess, so the order can be read back from the samples.
    return SampleQueue::Sample{seq, ProgressInfo{.ChunksSuccess = static_cast<int>(seq)}};
  };
  // Sample 2 is already waiting when reading starts, yet next() must hold it back until 1 arrives,
  // which the thread puts last.
  q.put(sample(2));
  std::thread late([&] {
    q.put(sample(3));
    q.put(sample(1));
  });
  std::vector<int> got;
  for (int i = 0; i < 3; ++i) got.push_back(q.next().value().ChunksSuccess);
  late.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));

  // Once closed, the rest in number order, past a number never put, then nothing.
  q.put(sample(6));
  // Number 4 is missing on purpose. Closing the queue lets next() step over the gap and hand out 5
  // although 6 was put first.
  q.put(sample(5));
  q.close();
  EXPECT_EQ(q.next().value().ChunksSuccess, 5);
  EXPECT_EQ(q.next().value().ChunksSuccess, 6);
  // Closed and drained, the queue returns an empty result, which tells the reader to stop.
  EXPECT_FALSE(q.next());
}

}  // namespace
}  // namespace kv::downloader

// The live progress view of a download: a header describing the download, a
// three-line block redrawn in place for every completed chunk, and a closing
// line with the total time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/pkg/downloader/downloader.hpp"
#include "internal/pkg/output/output.hpp"

namespace kv::downloader {

// What the header describes, read once when the view starts.
struct ViewHeader {
  std::string fileName;  // last element of the target path
  std::int64_t totalSize = 0;
  int chunks = 0;
  std::int64_t chunkSize = 0;
  int concurrency = 0;
};

// Draws on standard output through the output, in colour where it allows;
// used from one thread at a time. The bar is cut to the output's width.
class ProgressView {
 public:
  explicit ProgressView(output::Output& out) : out_(out) {}

  void header(const ViewHeader& h);
  // Redraws the block in place (after the first one) for a new sample.
  void sample(const ProgressInfo& p);
  // The rule and the total time; a failed download says so instead.
  void footer(std::chrono::nanoseconds elapsed, bool succeeded);

 private:
  std::string paint(output::Colour colour, std::string_view text) const;

  output::Output& out_;
  bool drawn_ = false;
};

// The samples on their way to the view. Workers number a sample while they
// hold the download's lock and put it here after letting go of it, so two
// may arrive out of order; the view takes them in number order. Putting
// never waits: a slow terminal holds up no transfer.
class SampleQueue {
 public:
  struct Sample {
    std::uint64_t seq = 0;  // 1, 2, 3, ...
    ProgressInfo info;
  };

  void put(Sample s);
  // The sample after the last one taken, waiting for it; once closed, those
  // left in number order, then nothing.
  std::optional<ProgressInfo> next();
  void close();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::uint64_t, ProgressInfo> waiting_;
  std::uint64_t next_ = 1;
  bool closed_ = false;
};

// "[" + cells + "]": the first percent * cells / 100 cells filled, each
// drawn as filledCell (the view paints it green where colour is allowed).
std::string progressBar(double percent, int cells = 73, std::string_view filledCell = "\u2588");

// Cells for a bar that, with its brackets and " 100.0%", stays within a
// terminal of `columns` (one column spare: a line that fills the width
// wraps early on some terminals): at most 73, at least 10.
int barCells(int columns);

}  // namespace kv::downloader

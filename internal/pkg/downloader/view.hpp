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
#include <ostream>
#include <string>

#include "internal/pkg/downloader/downloader.hpp"

namespace kv::downloader {

// What the header describes, read once when the view starts.
struct ViewHeader {
  std::string fileName;  // last element of the target path
  std::int64_t totalSize = 0;
  int chunks = 0;
  std::int64_t chunkSize = 0;
  int concurrency = 0;
};

// Draws on one stream; used from one thread at a time.
class ProgressView {
 public:
  // `columns`: the terminal's width; the bar is cut to fit it.
  explicit ProgressView(std::ostream& out, int columns = 80) : out_(out), columns_(columns) {}

  void header(const ViewHeader& h);
  // Redraws the block in place (after the first one) for a new sample.
  void sample(const ProgressInfo& p);
  // The rule and the total time; a failed download says so instead.
  void footer(std::chrono::nanoseconds elapsed, bool succeeded);

 private:
  std::ostream& out_;
  int columns_;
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

// "[" + cells + "]": the first percent * cells / 100 cells filled.
std::string progressBar(double percent, int cells = 73);

// Cells for a bar that, with its brackets and " 100.0%", stays within a
// terminal of `columns` (one column spare: a line that fills the width
// wraps early on some terminals): at most 73, at least 10.
int barCells(int columns);

}  // namespace kv::downloader

// The live progress view of a download: a header describing the download, a
// three-line block redrawn in place for every completed chunk, and a closing
// line with the total time.
#pragma once

#include <chrono>
#include <cstdint>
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
  explicit ProgressView(std::ostream& out) : out_(out) {}

  void header(const ViewHeader& h);
  // Redraws the block in place (after the first one) for a new sample.
  void sample(const ProgressInfo& p);
  // The rule and the total time; a failed download says so instead.
  void footer(std::chrono::nanoseconds elapsed, bool succeeded);

 private:
  std::ostream& out_;
  bool drawn_ = false;
};

// "[" + 73 cells + "]": the first Progress * 73 / 100 cells filled.
std::string progressBar(double percent);

}  // namespace kv::downloader

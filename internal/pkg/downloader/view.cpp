/*
 * Formats download progress for a terminal and passes samples from the workers to the thread that
 * draws them. SampleQueue files a sample under its number and releases them in sequence, and
 * ProgressView turns each into one block of text that replaces the block before it. The drawing
 * relies on the cursor still standing just below the last block, so other output between samples
 * would be overwritten. The mutex guards the queue alone; the view has no lock.
 */
#include "internal/pkg/downloader/view.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/core.h>
#include <fmt/printf.h>

namespace kv::downloader {
namespace {

using output::Colour;

std::string rule() {
  std::string line;
  for (int i = 0; i < 80; ++i) line += "\u2500";
  return line + "\n";
}

// A speed of two samples taken at the same instant is infinite; it is shown
// as nothing measured rather than as a meaningless number.
std::int64_t wholeSpeed(double speed) {
  if (!std::isfinite(speed) || speed < 0) return 0;
  // The limit lies just below INT64_MAX, as converting a double beyond that range is undefined.
  if (speed >= 9.2e18) return INT64_MAX;
  return static_cast<std::int64_t>(speed);
}

}  // namespace

std::string formatBytes(std::int64_t bytes) {
  if (bytes < 1024) return fmt::sprintf("%d B", bytes);
  std::int64_t divisor = 1024;
  int unit = 0;
  // Each further 1024 moves one unit up: 1536 stays at "1.5 KB", 1048576 becomes "1.0 MB". The
  // largest int64 takes five rounds and lands on E, the last letter.
  for (std::int64_t n = bytes >> 10; n >= 1024; n >>= 10) {
    divisor *= 1024;
    ++unit;
  }
  return fmt::sprintf("%.1f %cB", static_cast<double>(bytes) / static_cast<double>(divisor), "KMGTPE"[unit]);
}

// A negative value means no estimate, as with the -1 that takeSample starts from. Fractions of a
// second are cut off: 3725.9 s shows as 1h02m05s.
std::string formatDuration(std::int64_t nanoseconds) {
  if (nanoseconds < 0) return "calculating...";
  constexpr std::int64_t kSecond = 1'000'000'000;
  constexpr std::int64_t kMinute = 60 * kSecond;
  constexpr std::int64_t kHour = 60 * kMinute;
  const std::int64_t hours = nanoseconds / kHour;
  const std::int64_t minutes = nanoseconds % kHour / kMinute;
  const std::int64_t seconds = nanoseconds % kMinute / kSecond;
  if (hours > 0) return fmt::sprintf("%dh%02dm%02ds", hours, minutes, seconds);
  if (minutes > 0) return fmt::sprintf("%dm%02ds", minutes, seconds);
  return fmt::sprintf("%ds", seconds);
}

int barCells(int columns) { return std::clamp(columns - 10, 10, 73); }

std::string progressBar(double percent, int cells, std::string_view filledCell) {
  int filled = 0;
  // A total size of 0 makes the percentage NaN, which leaves the bar empty. Clamping comes before
  // the cast to keep it in range; 50% of 73 cells is 36.5, so 36 are filled.
  if (std::isfinite(percent)) {
    filled = static_cast<int>(std::clamp(percent * cells / 100, 0.0, double(cells)));
  }
  std::string bar = "[";
  for (int i = 0; i < cells; ++i) {
    bar += i < filled ? filledCell : std::string_view("\u2591");
  }
  return bar + "]";
}

std::string ProgressView::paint(output::Colour colour, std::string_view text) const {
  return out_.Paint(output::Stream::Out, colour, text);
}

void ProgressView::header(const ViewHeader& h) {
  out_.Write(output::Stream::Out, "\n" + paint(Colour::Cyan, "Download Information") + "\n" + rule() +
                                      "File: " + paint(Colour::Blue, h.fileName) + "\n" +
                                      fmt::sprintf("Size: %s\n", formatBytes(h.totalSize)) +
                                      fmt::sprintf("Chunks: %d \u00d7 %s\n", h.chunks, formatBytes(h.chunkSize)) +
                                      fmt::sprintf("Threads: %d\n", h.concurrency) + rule() + "\n");
}

void ProgressView::sample(const ProgressInfo& p) {
  std::string block;
  // Moves up over the block's three lines and erases to the end of the screen. The count must
  // change with the number of newlines below.
  if (drawn_) block += "\33[3A\33[J";
  block += fmt::sprintf("%s %5.1f%%\n",
                        progressBar(p.Progress, barCells(out_.Columns()), paint(Colour::Green, "\u2588")), p.Progress);
  block += fmt::sprintf("%s %8s/s  ", paint(Colour::Yellow, "Speed:"), formatBytes(wholeSpeed(p.Speed)));
  block += fmt::sprintf("%s %8s  ", paint(Colour::Yellow, "ETA:"), formatDuration(p.ETA));
  block += fmt::sprintf("%s %s/%s\n", paint(Colour::Yellow, "Progress:"), formatBytes(p.Downloaded),
                        formatBytes(p.TotalSize));
  block += fmt::sprintf("%s %d/%d complete\n", paint(Colour::Yellow, "Chunks:"), p.ChunksSuccess, p.ChunksTotal);
  out_.Write(output::Stream::Out, block);
  drawn_ = true;
}

void ProgressView::footer(std::chrono::nanoseconds elapsed, bool succeeded) {
  const std::string outcome = succeeded
                                  ? paint(Colour::Green, "Download completed in " + formatDuration(elapsed.count()))
                                  : paint(Colour::Red, "Download failed after " + formatDuration(elapsed.count()));
  out_.Write(output::Stream::Out, rule() + outcome + "\n\n");
}

void SampleQueue::put(Sample s) {
  std::lock_guard lock(m_);
  waiting_.emplace(s.seq, s.info);
  cv_.notify_all();
}

std::optional<ProgressInfo> SampleQueue::next() {
  std::unique_lock lock(m_);
  // Waits for exactly the next number: with 3 queued and 2 still on its way, it blocks until 2
  // arrives or the queue is closed.
  cv_.wait(lock, [&] { return waiting_.contains(next_) || closed_; });
  // Reached with nothing queued only after close(), so an empty result means the end.
  if (waiting_.empty()) return std::nullopt;
  auto first = waiting_.begin();  // next_ itself, or past a gap once closed
  ProgressInfo info = first->second;
  next_ = first->first + 1;
  waiting_.erase(first);
  return info;
}

// Drops nothing: samples already queued are still handed out. A sample put after the reader has
// seen the end would go undrawn.
void SampleQueue::close() {
  std::lock_guard lock(m_);
  closed_ = true;
  cv_.notify_all();
}

}  // namespace kv::downloader

// One line for each image a load or pull has finished, as it finishes:
// "Loading image mysql#8.0.37 (1/4)… done, 2.1 s". Images finish on worker
// threads in any order; the count is of those finished so far.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace kv::core {

// Where the lines go (the install's progress display); empty: nowhere.
using ImageProgress = std::function<void(const std::string& line)>;

class ImageTally {
 public:
  ImageTally(const ImageProgress& report, std::string verb, std::size_t total)
      : report_(report), verb_(std::move(verb)), total_(total) {}

  // Calls the report under a lock, so it never runs on two threads at once.
  void Finished(const std::string& image, std::chrono::steady_clock::duration took, bool ok) {
    std::lock_guard lock(mu_);
    ++done_;
    if (!report_) return;
    report_(fmt::format("{} image {} ({}/{})… {}, {:.1f} s", verb_, image, done_, total_, ok ? "done" : "failed",
                        std::chrono::duration<double>(took).count()));
  }

 private:
  const ImageProgress& report_;
  std::string verb_;
  std::size_t total_;
  std::size_t done_ = 0;
  std::mutex mu_;
};

}  // namespace kv::core

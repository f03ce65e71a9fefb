// A gzip writer that compresses on several cores with bounded memory: the
// input is cut into fixed-size blocks, each block is deflated on a worker
// thread with the previous block's last 32 KiB as its dictionary, and the
// blocks are written in order as one gzip member (so any gzip reader, and
// `gzip -l`, sees one ordinary stream).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/pkg/errors/errors.hpp"

namespace kv::gzip {

struct WriterOptions {
  int level = 6;                    // zlib's 1..9; 6 is gzip's own default
  unsigned threads = 0;             // 0: the CPUs this process may use
  std::size_t blockSize = 1 << 20;  // at least 32 KiB, the deflate window
  // Blocks held at once (filling, queued, compressing, waiting to be
  // written); the producer waits when all are taken. 0: twice the threads,
  // within a fixed memory budget so that a many-core host stays bounded.
  unsigned blocksInFlight = 0;
};

// REQUIRES: one producer thread calls Write and Finish.
class ParallelWriter {
 public:
  // Writes to `fd`, which the caller keeps owning and closes after Finish.
  explicit ParallelWriter(int fd, WriterOptions options = {});
  // Without Finish the stream is left without its end, so no reader takes
  // it for complete; the threads are joined either way.
  ~ParallelWriter();
  ParallelWriter(const ParallelWriter&) = delete;
  ParallelWriter& operator=(const ParallelWriter&) = delete;

  // Takes the bytes, waiting while every block is in flight. Fails at once,
  // with the first error, once any write or compression has failed.
  [[nodiscard]] Status Write(std::string_view data);
  [[nodiscard]] Status Write(const void* data, std::size_t size) {
    return Write(std::string_view(static_cast<const char*>(data), size));
  }
  // Compresses and writes what is left and the stream's end; the first
  // error of the whole stream otherwise. Call once.
  [[nodiscard]] Status Finish();

  // Safe to read from any thread, for progress.
  std::uint64_t BytesIn() const;
  std::uint64_t BytesOut() const;  // written to the descriptor so far
  unsigned Threads() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kv::gzip

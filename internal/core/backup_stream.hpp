// The byte streams of a backup: a descriptor read to its end in pieces, and
// the gzip file the pieces are compressed into.
#pragma once

#include <zlib.h>

#include <functional>
#include <string_view>
#include <vector>

#include "internal/pkg/errors/errors.hpp"

namespace kv::core {

// Reads `fd` to its end, handing each piece to `take`; stops at the first
// error, either side's.
[[nodiscard]] Status PumpInto(int fd, const std::function<Status(std::string_view)>& take);

// A gzip stream written to a descriptor the caller owns.
class GzipSink {
 public:
  explicit GzipSink(int fd);
  ~GzipSink();
  GzipSink(const GzipSink&) = delete;
  GzipSink& operator=(const GzipSink&) = delete;

  [[nodiscard]] Status write(std::string_view bytes);
  // Ends the stream; the descriptor is left to the caller to sync and close.
  [[nodiscard]] Status finish();

 private:
  [[nodiscard]] Status deflateAll(int flush);

  int fd_;
  z_stream z_{};
  bool ready_ = false;
  std::vector<unsigned char> out_;
};

// A gzip file read back in pieces, members one after another as gzip writes
// them; a file that ends inside a member, or whose check fails, is an error.
[[nodiscard]] Status GunzipInto(int fd, const std::function<Status(std::string_view)>& take);

}  // namespace kv::core

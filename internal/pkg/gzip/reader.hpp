// A streaming gzip reader: any number of members one after another (what
// `gzip`, our own writer or `cat a.gz b.gz` make), decompressed piece by
// piece with a fixed amount of memory. A stream that is cut short or damaged
// is an error that says what was wrong, never a quietly shorter output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "internal/pkg/errors/errors.hpp"

namespace kv::gzip {

class Reader {
 public:
  // Reads from `fd`, which the caller keeps owning.
  explicit Reader(int fd);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Up to `size` decompressed bytes; 0 only at the end of the last complete
  // member. Once it has failed it keeps returning the same error.
  [[nodiscard]] Result<std::size_t> Read(void* buffer, std::size_t size);

  std::uint64_t BytesIn() const;   // compressed bytes read from the descriptor
  std::uint64_t BytesOut() const;  // decompressed bytes handed out
  int Members() const;             // members started so far

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kv::gzip

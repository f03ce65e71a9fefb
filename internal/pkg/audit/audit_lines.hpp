// The audit log's lines read in bounded memory, forwards (to verify the
// chain) or backwards from the end (for the last operations), whatever a
// file holds: a line longer than kMaxLineBytes (a crash can leave a tail of
// zeros with no line feed) is given as overlong, without its text.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "internal/pkg/errors/errors.hpp"

namespace kv::audit {

// Far above any line the tool writes.
inline constexpr std::size_t kMaxLineBytes = 1u << 20;

struct RawLine {
  std::string_view text;     // empty when overlong
  std::uint64_t offset = 0;  // where it starts in its file
  bool overlong = false;
  bool unended = false;  // the file's last line, without its line feed
};

// Returns false to stop.
using RawVisitor = std::function<bool(const RawLine&)>;

// Each line of the open file in order.
[[nodiscard]] Status EachLineForward(int fd, const RawVisitor& take);

// Each line of the open file from the last to the first, reading no more
// than `budget` bytes (less what was read is left in it). Sets `cut` when
// the budget ended the reading before the file's start.
[[nodiscard]] Status EachLineBackward(int fd, std::uint64_t& budget, bool& cut, const RawVisitor& take);

}  // namespace kv::audit

/*
 * Turns an open file into a run of RawLine values for a visitor, reading fixed-size blocks so that
 * memory stays bounded however long a line is. Both directions read through readAt and join the
 * pieces of a line that spans blocks in a Gathered. Reads use pread, so the descriptor's own
 * position neither matters nor moves. The text handed to the visitor is a view into that Gathered
 * and is overwritten by the next line, so a visitor copies what it keeps.
 */
#include "internal/pkg/audit/audit_lines.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace kv::audit {
namespace {

constexpr std::size_t kBlock = 64u << 10;

// Repeats short reads, so a result below n means the end of the file was reached.
Result<std::size_t> readAt(int fd, char* into, std::size_t n, std::uint64_t at) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, into + done, n - done, static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errnoError("read"));
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// The text of one line as it is gathered, dropped once it grows past the
// longest line the log may hold.
struct Gathered {
  std::string text;
  bool overlong = false;
  // Reading backwards finds a line's end before its start, so those pieces go in front. Once
  // overlong, later pieces are ignored until reset.
  void add(std::string_view piece, bool inFront) {
    if (overlong) return;
    if (text.size() + piece.size() > kMaxLineBytes) {
      overlong = true;
      text.clear();
      text.shrink_to_fit();
      return;
    }
    text.insert(inFront ? 0 : text.size(), piece);
  }
  RawLine line(std::uint64_t offset, bool unended) const { return {text, offset, overlong, unended}; }
  void reset() {
    text.clear();
    overlong = false;
  }
};

}  // namespace

Status EachLineForward(int fd, const RawVisitor& take) {
  std::vector<char> block(kBlock);
  Gathered line;
  std::uint64_t pos = 0, start = 0;
  for (;;) {
    KV_ASSIGN_OR_RETURN(const std::size_t n, readAt(fd, block.data(), block.size(), pos));
    if (n == 0) break;
    std::size_t from = 0;
    while (from < n) {
      const void* nl = std::memchr(block.data() + from, '\n', n - from);
      const std::size_t to = nl ? static_cast<const char*>(nl) - block.data() : n;
      line.add(std::string_view(block.data() + from, to - from), false);
      if (!nl) break;
      if (!take(line.line(start, false))) return {};
      line.reset();
      start = pos + to + 1;
      from = to + 1;
    }
    pos += n;
  }
  // Bytes after the last line feed: "ab\ncd" gives "ab" at offset 0, then "cd" at 3 as unended.
  if (pos > start) (void)take(line.line(start, true));
  return {};
}

Status EachLineBackward(int fd, std::uint64_t& budget, bool& cut, const RawVisitor& take) {
  cut = false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errnoError("stat"));
  std::uint64_t pos = static_cast<std::uint64_t>(st.st_size);
  bool unended = true;
  if (pos > 0 && budget > 0) {
    char last = 0;
    KV_ASSIGN_OR_RETURN(const std::size_t n, readAt(fd, &last, 1, pos - 1));
    --budget;
    // Stepping over the final line feed keeps it from showing up as an empty last line.
    if (n == 1 && last == '\n') --pos, unended = false;
  }
  std::vector<char> block(kBlock);
  Gathered line;
  const bool empty = pos == 0;
  while (pos > 0) {
    if (budget == 0) {
      // A line gathered only in part is dropped here, not given to the visitor.
      cut = true;
      return {};
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({kBlock, pos, budget}));
    pos -= n;
    budget -= n;
    KV_ASSIGN_OR_RETURN(const std::size_t got, readAt(fd, block.data(), n, pos));
    if (got != n) return failf("the file shrank while it was read");
    std::size_t hi = n;
    for (;;) {
      const void* nl = ::memrchr(block.data(), '\n', hi);
      const std::size_t from = nl ? static_cast<const char*>(nl) - block.data() + 1 : 0;
      line.add(std::string_view(block.data() + from, hi - from), true);
      if (!nl) break;
      if (!take(line.line(pos + from, unended))) return {};
      line.reset();
      unended = false;
      hi = from - 1;
    }
  }
  // The first line has no line feed before it to end the loop on, so it is given here.
  if (!empty) (void)take(line.line(0, unended));
  return {};
}

}  // namespace kv::audit

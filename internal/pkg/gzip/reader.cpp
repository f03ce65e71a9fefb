/*
 * Pulls compressed bytes from a descriptor into one fixed buffer and inflates them straight into
 * the caller's memory. Read drives everything: it refills the buffer when zlib has used it up,
 * starts a member when none is open, and inflates until there is output, the end or an error. The
 * z_stream keeps its place in the input between calls, so a member may span many reads and one
 * read may hold several members.
 */
#include "internal/pkg/gzip/reader.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string_view>

namespace kv::gzip {
namespace {

constexpr std::size_t kInputSize = 128 * 1024;
// windowBits for inflate: the largest window, gzip wrapping only (a zlib or
// raw stream is not what this reader is for).
constexpr int kGzipOnly = 15 + 16;

const char kTruncated[] = "the compressed file ends before its last member is complete";

}  // namespace

struct Reader::State {
  int fd = -1;
  z_stream z{};
  // True once inflateInit2 has succeeded; Read refuses to inflate and the destructor skips
  // inflateEnd without it.
  bool ready = false;
  std::unique_ptr<unsigned char[]> in = std::make_unique_for_overwrite<unsigned char[]>(kInputSize);
  bool eof = false;
  // Tells a clean end of input from a cut one: running out of bytes is fine only while this is
  // false.
  bool inMember = false;
  int members = 0;
  bool done = false;
  std::optional<Error> error;
  std::uint64_t bytesIn = 0, bytesOut = 0;

  Status fill();
  Status startMember();
  Error inflateError(int rc) const;
};

// Overwrites the buffer from its start, so it may run only when avail_in is 0. At end of file it
// leaves avail_in at 0 and sets eof.
Status Reader::State::fill() {
  for (;;) {
    const ssize_t r = ::read(fd, in.get(), kInputSize);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(errnoError("reading the compressed file"));
    if (r == 0) eof = true;
    z.next_in = in.get();
    z.avail_in = static_cast<uInt>(r);
    bytesIn += static_cast<std::uint64_t>(r);
    return {};
  }
}

// Called between members with input waiting: it must be another member.
Status Reader::State::startMember() {
  // The first member skips this test, so that a file of another kind gets zlib's header error and
  // is reported as not gzip.
  if (members > 0 && z.next_in[0] != 0x1f) {
    return failf("the compressed file has data after member %d that is not gzip", members);
  }
  // Leaves next_in and avail_in alone, so bytes already buffered behind the previous member become
  // the start of this one.
  if (::inflateReset(&z) != Z_OK) return fail("decompressing: cannot reset the decompressor");
  inMember = true;
  ++members;
  return {};
}

Error Reader::State::inflateError(int rc) const {
  if (rc == Z_MEM_ERROR) return Error("decompressing: out of memory");
  const std::string_view msg = z.msg ? z.msg : "";
  if (msg == "incorrect data check") {
    return Error(fmt::format("bad CRC: member {} does not decompress to the data its checksum was made of", members));
  }
  if (msg == "incorrect length check") {
    return Error(fmt::format("bad length: member {} does not decompress to the length its trailer records", members));
  }
  if (msg == "incorrect header check" || msg == "unknown compression method" || msg == "unknown header flags set" ||
      msg == "header crc mismatch") {
    // startMember has already counted the current member, so 1 means the very first header was
    // bad.
    if (members == 1) return Error(fmt::format("not a gzip file ({})", msg));
    return Error(fmt::format("member {} has a bad gzip header ({})", members, msg));
  }
  return Error(fmt::format("corrupt compressed data in member {}: {}", members, msg.empty() ? "zlib error" : msg));
}

Reader::Reader(int fd) : state_(std::make_unique<State>()) {
  state_->fd = fd;
  state_->ready = ::inflateInit2(&state_->z, kGzipOnly) == Z_OK;
}

Reader::~Reader() {
  if (state_->ready) ::inflateEnd(&state_->z);
}

Result<std::size_t> Reader::Read(void* buffer, std::size_t size) {
  State& s = *state_;
  if (s.error) return std::unexpected(*s.error);
  // A zero size also returns 0, so callers can take 0 as the end only when they asked for bytes.
  if (s.done || size == 0) return 0;
  if (!s.ready) {
    s.error = Error("decompressing: the decompressor could not start");
    return std::unexpected(*s.error);
  }
  auto failWith = [&s](Error e) -> Result<std::size_t> {
    s.error = std::move(e);
    return std::unexpected(*s.error);
  };
  // avail_out is a uInt; a larger request is cut to fit and simply gets a shorter read.
  const auto want = static_cast<uInt>(std::min<std::size_t>(size, UINT_MAX));
  for (;;) {
    if (s.z.avail_in == 0 && !s.eof) {
      if (Status f = s.fill(); !f) return failWith(f.error());
    }
    if (!s.inMember) {
      if (s.z.avail_in == 0) {
        if (s.members == 0) return failWith(Error("the compressed file is empty"));
        s.done = true;
        return 0;
      }
      if (Status m = s.startMember(); !m) return failWith(m.error());
    }
    s.z.next_out = static_cast<Bytef*>(buffer);
    s.z.avail_out = want;
    const int rc = ::inflate(&s.z, Z_NO_FLUSH);
    const std::size_t produced = want - s.z.avail_out;
    s.bytesOut += produced;
    if (rc == Z_STREAM_END) {
      s.inMember = false;
    } else if (rc == Z_BUF_ERROR) {
      // Z_BUF_ERROR only means no progress was possible; it is fatal here because no more input
      // can come.
      if (s.z.avail_in == 0 && s.eof) return failWith(Error(kTruncated));
    } else if (rc != Z_OK) {
      return failWith(s.inflateError(rc));
    }
    // A step without output, such as an empty member, goes round again, since returning 0 would
    // signal the end.
    if (produced > 0) return produced;
    if (rc == Z_OK && s.z.avail_in == 0 && s.eof) return failWith(Error(kTruncated));
  }
}

std::uint64_t Reader::BytesIn() const { return state_->bytesIn; }
std::uint64_t Reader::BytesOut() const { return state_->bytesOut; }
int Reader::Members() const { return state_->members; }

}  // namespace kv::gzip

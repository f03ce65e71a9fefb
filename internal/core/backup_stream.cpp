/*
 * Moves bytes between descriptors and callbacks in pieces of up to 1 MiB, with zlib compressing or
 * decompressing on the way. PumpInto and GunzipInto read a descriptor to its end and hand the
 * pieces to a callback; GzipSink takes pieces through write, so it can stand behind PumpInto's
 * callback. finish must follow the last write, because zlib holds back data, and the gzip trailer
 * is written only then.
 */
#include "internal/core/backup_stream.hpp"

#include <unistd.h>

#include <cerrno>

namespace kv::core {
namespace {

constexpr std::size_t kPiece = 1 << 20;

Status writeAll(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    // write may take only part of the data; the loop goes on from the first byte not yet written.
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errnoError("write"));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Status PumpInto(int fd, const std::function<Status(std::string_view)>& take) {
  std::vector<char> buf(kPiece);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errnoError("read"));
    if (n == 0) return {};
    // The view points into buf, which the next read overwrites: take must copy what it wants to
    // keep.
    KV_TRY(take(std::string_view(buf.data(), static_cast<std::size_t>(n))));
  }
}

GzipSink::GzipSink(int fd) : fd_(fd), out_(kPiece) {
  // 15 + 16: a gzip header and trailer around the deflate stream.
  ready_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipSink::~GzipSink() {
  if (ready_) deflateEnd(&z_);
}

Status GzipSink::deflateAll(int flush) {
  // A full buffer may mean that zlib holds more: 2.5 MiB of output takes three rounds, and the
  // last, half full, ends the loop.
  do {
    z_.next_out = out_.data();
    z_.avail_out = static_cast<uInt>(out_.size());
    const int rc = deflate(&z_, flush);
    if (rc == Z_STREAM_ERROR) return fail("compression failed");
    KV_TRY(writeAll(fd_, out_.data(), out_.size() - z_.avail_out));
  } while (z_.avail_out == 0);
  return {};
}

Status GzipSink::write(std::string_view bytes) {
  if (!ready_) return fail("compression could not start");
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z_.avail_in = static_cast<uInt>(bytes.size());
  return deflateAll(Z_NO_FLUSH);
}

Status GzipSink::finish() {
  if (!ready_) return fail("compression could not start");
  return deflateAll(Z_FINISH);
}

Status GunzipInto(int fd, const std::function<Status(std::string_view)>& take) {
  z_stream z{};
  // 15 + 32: a gzip (or zlib) header is expected and checked.
  if (inflateInit2(&z, 15 + 32) != Z_OK) return fail("decompression could not start");
  std::vector<unsigned char> in(kPiece), out(kPiece);
  int rc = Z_OK;
  bool inMember = false;
  Status status;
  for (;;) {
    if (z.avail_in == 0) {
      const ssize_t n = ::read(fd, in.data(), in.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Errors leave by break, not return, so that inflateEnd below frees zlib's state.
        status = std::unexpected(errnoError("read"));
        break;
      }
      if (n == 0) {
        if (inMember) status = fail("the compressed file ends inside its data: it was cut short");
        break;
      }
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(n);
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&z, Z_NO_FLUSH);
    inMember = true;
    // Z_BUF_ERROR only says that no progress was possible this round; the next one brings more
    // input or a fresh output buffer.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      status = failf("the compressed file is damaged: %s", z.msg ? z.msg : "inflate failed");
      break;
    }
    if (auto taken = take(std::string_view(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out));
        !taken) {
      status = taken;
      break;
    }
    if (rc == Z_STREAM_END) {
      // Another member may follow.
      inflateReset(&z);
      inMember = false;
    }
  }
  inflateEnd(&z);
  return status;
}

}  // namespace kv::core

#include "internal/core/backup_stream.hpp"

#include <unistd.h>

#include <cerrno>

namespace kv::core {
namespace {

constexpr std::size_t kPiece = 1 << 20;

Status writeAll(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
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

}  // namespace kv::core

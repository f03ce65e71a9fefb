// The backup's compression layer on its own, for bench/gzip.sh:
//
//   gzip generate BYTES                 dump-like SQL text on standard output
//   gzip compress [--threads N]         standard input to standard output, gzip
//   gzip decompress                     the reverse
//
// compress and decompress print, on standard error, the bytes in and out, the
// wall time and this process's peak resident memory.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/pkg/gzip/reader.hpp"
#include "internal/pkg/gzip/writer.hpp"

namespace {

bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// What mysqldump writes: long extended INSERT lines of ids, names, dates,
// amounts and a few repeated words, which gzip -6 takes to about a fifth.
int generate(std::uint64_t size) {
  static const char* const kWords[] = {"shipped", "pending", "cancelled", "returned", "paid", "open"};
  static const char* const kNames[] = {"alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi"};
  std::uint64_t x = 88172645463325252ull, id = 1;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  std::string line;
  std::uint64_t written = 0;
  while (written < size) {
    line = "INSERT INTO `orders` VALUES ";
    for (int row = 0; row < 200; ++row) {
      const std::uint64_t r = next();
      char buf[256];
      // Rows come in time order, as an orders table's do.
      const int n = std::snprintf(
          buf, sizeof buf, "%s(%llu,'%s%llu@example.com','2024-%02llu-%02llu %02llu:%02llu:%02llu',%llu.%02llu,'%s')",
          row ? "," : "", static_cast<unsigned long long>(id), kNames[r % 8],
          static_cast<unsigned long long>(r >> 40 & 0x3ff), static_cast<unsigned long long>(1 + id / 2000000 % 12),
          static_cast<unsigned long long>(1 + id / 70000 % 28), static_cast<unsigned long long>(id / 3000 % 24),
          static_cast<unsigned long long>(id / 50 % 60), static_cast<unsigned long long>(id % 60),
          static_cast<unsigned long long>((r >> 34) % 500), static_cast<unsigned long long>((r >> 50) % 4 * 25),
          kWords[(r >> 3) % 6]);
      ++id;
      line.append(buf, static_cast<std::size_t>(n));
    }
    line += ";\n";
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(line.size(), size - written));
    if (!writeAll(1, line.data(), n)) return 1;
    written += n;
  }
  return 0;
}

void report(const char* what, std::uint64_t in, std::uint64_t out, std::chrono::steady_clock::time_point start) {
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::fprintf(stderr, "%s: %llu -> %llu bytes, %.3f s, peak RSS %.1f MiB\n", what, static_cast<unsigned long long>(in),
               static_cast<unsigned long long>(out), wall.count(), usage.ru_maxrss / 1024.0);
}

int compress(unsigned threads) {
  const auto start = std::chrono::steady_clock::now();
  kv::gzip::ParallelWriter writer(1, {.threads = threads});
  static char buf[256 * 1024];
  for (;;) {
    const ssize_t r = ::read(0, buf, sizeof buf);
    if (r == 0) break;
    if (r < 0) {
      std::perror("read");
      return 1;
    }
    if (auto s = writer.Write(buf, static_cast<std::size_t>(r)); !s) {
      std::fprintf(stderr, "compress: %s\n", s.error().what());
      return 1;
    }
  }
  if (auto s = writer.Finish(); !s) {
    std::fprintf(stderr, "compress: %s\n", s.error().what());
    return 1;
  }
  report("compress", writer.BytesIn(), writer.BytesOut(), start);
  return 0;
}

int decompress() {
  const auto start = std::chrono::steady_clock::now();
  kv::gzip::Reader reader(0);
  static char buf[256 * 1024];
  for (;;) {
    auto n = reader.Read(buf, sizeof buf);
    if (!n) {
      std::fprintf(stderr, "decompress: %s\n", n.error().what());
      return 1;
    }
    if (*n == 0) break;
    if (!writeAll(1, buf, *n)) {
      std::perror("write");
      return 1;
    }
  }
  report("decompress", reader.BytesIn(), reader.BytesOut(), start);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 3) return generate(std::strtoull(argv[2], nullptr, 10));
  if (mode == "compress" && argc == 2) return compress(0);
  if (mode == "compress" && argc == 4 && std::string_view(argv[2]) == "--threads") {
    return compress(static_cast<unsigned>(std::atoi(argv[3])));
  }
  if (mode == "decompress" && argc == 2) return decompress();
  std::fprintf(stderr, "usage: gzip generate BYTES | compress [--threads N] | decompress\n");
  return 2;
}

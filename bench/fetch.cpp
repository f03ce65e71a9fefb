// Runs the project's downloader on one URL, the way the installers do, so its
// speed can be compared with other download tools.
//
//   fetch URL TARGET [--workers N] [--chunk-size BYTES] [--md5 HEX]
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/downloader/downloader.hpp"

namespace {

// Returns 2 so that main can end with `return usage()`, and so that a wrong command line can be
// told from a failed download, which exits with 1.
int usage() {
  std::fprintf(stderr, "usage: fetch URL TARGET [--workers N] [--chunk-size BYTES] [--md5 HEX]\n");
  return 2;
}

// strtoll reports overflow only through errno, which is therefore cleared first. The two tests on
// `end` refuse an empty text and trailing characters such as "5x"; zero and negative numbers are
// refused too. `out` is overwritten even when the result is false.
bool parseNumber(const char* text, long long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoll(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && out > 0;
}

}  // namespace

int main(int argc, char** argv) {
  namespace dl = kv::downloader;
  std::vector<std::string> positional;
  long long workers = 5;
  long long chunkSize = 5242880;
  std::string md5;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // An option that is the last argument has no value to take, so it fails this test and ends in
    // the usage message through the "--" branch below.
    if ((arg == "--workers" || arg == "--chunk-size" || arg == "--md5") && i + 1 < argc) {
      const char* value = argv[++i];
      if (arg == "--md5") {
        md5 = value;
      } else if (!parseNumber(value, arg == "--workers" ? workers : chunkSize)) {
        return usage();
      }
    } else if (arg.starts_with("--")) {
      return usage();
    } else {
      positional.emplace_back(arg);
    }
  }
  if (positional.size() != 2) return usage();

  auto downloader = dl::NewDownloader(positional[0], positional[1],
                                      {dl::WithConcurrency(static_cast<int>(workers)), dl::WithChunkSize(chunkSize),
                                       dl::WithRetries(3), dl::WithExpectedHash(md5)});
  if (!downloader) {
    std::fprintf(stderr, "fetch: %s\n", downloader.error().what());
    return 1;
  }
  if (auto done = (*downloader)->Download(); !done) {
    std::fprintf(stderr, "fetch: %s\n", done.error().what());
    return 1;
  }
  return 0;
}

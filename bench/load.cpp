// Loads every archive of a folder straight into a registry, the way
// `install --offline` fills the local one, and prints how long it took and
// this process's peak resident memory: the direct load on its own, without
// the install's other steps.
//
//   load IMAGE_DIR PORT     the registry at 127.0.0.1:PORT
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "internal/core/images_offline.hpp"
#include "tests/support/recording_logger.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: load IMAGE_DIR PORT\n");
    return 2;
  }
  kv::config::Config config;
  config.Registry.Port = std::atoll(argv[2]);
  kv::core::ImageOfflineManager manager(config, std::make_shared<kv::testing::RecordingLogger>(), {});
  const auto start = std::chrono::steady_clock::now();
  const auto s = manager.LoadOfflineImages(argv[1]);
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("direct load: %.3f s, peak RSS %.1f MiB\n", wall.count(), usage.ru_maxrss / 1024.0);
  if (!s) {
    std::fprintf(stderr, "load: %s\n", s.error().message().c_str());
    return 1;
  }
  return 0;
}

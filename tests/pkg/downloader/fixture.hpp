// The downloader's integration tests: each suite runs one nginx on loopback,
// each test its own work and target folders (TMPDIR points into the test's
// temporary folder).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "internal/pkg/downloader/downloader.hpp"
#include "internal/pkg/downloader/record.hpp"
#include "tests/pkg/downloader/servers.hpp"

namespace kv::downloader::testing {

using namespace std::chrono_literals;

// Bytes per second per connection. nginx sends each response's first 64 KiB
// at once, so only ranges well above that are really held back.
inline constexpr long kSlowRate = 64 * 1024;

// Files nginx serves, by name: "<size>.bin" with patterned content.
inline constexpr size_t kSizes[] = {1, 1000, 1001, 4321, 2621440};

class DownloaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx_ = new Nginx(kSlowRate);
    if (!nginx_->running()) return;
    for (size_t size : kSizes) {
      writeFile(nginx_->root() + fmt::format("/{}.bin", size), patternBytes(size, unsigned(size)));
    }
    writeFile(nginx_->root() + "/empty.bin", "");
    writeFile(nginx_->root() + "/slow/big.bin", slowBody());
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  static std::string slowBody() { return patternBytes(1 << 20, 77); }

  void SetUp() override {
    ASSERT_TRUE(nginx_->running()) << nginx_->startError();
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) savedTmp_ = old;
    std::filesystem::create_directories(tmp_ / "tmp");
    std::filesystem::create_directories(tmp_ / "out");
    setenv("TMPDIR", (tmp_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    if (savedTmp_) {
      setenv("TMPDIR", savedTmp_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  std::string workDir() const { return tmp_ / "tmp/korvanta-downloads"; }
  std::string target(const std::string& name = "file.bin") const { return tmp_ / ("out/" + name); }
  // The work folder as the downloader makes it, for planting files in.
  void makeWorkDir() const {
    std::filesystem::create_directories(workDir());
    ::chmod(workDir().c_str(), 0700);
  }
  // The name of a part file of a download of url to target().
  std::string part(const std::string& url, int index, const std::string& suffix = "") const {
    return partFileName(url, target(), index) + suffix;
  }
  std::string inWorkDir(const std::string& name) const { return workDir() + "/" + name; }

  // A downloader with quick retries whose view is captured in out_.
  std::unique_ptr<Downloader> make(const std::string& url, const std::string& targetPath,
                                   std::vector<Option> extra = {}) {
    std::vector<Option> options = {WithRetryPause(10ms), WithOutput(&output_)};
    options.insert(options.end(), extra.begin(), extra.end());
    auto d = NewDownloader(url, targetPath, options);
    EXPECT_TRUE(d) << d.error().message();
    return d ? std::move(*d) : nullptr;
  }

  // Names left in the work folder, sorted.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(workDir())) return names;
    for (const auto& e : std::filesystem::directory_iterator(workDir())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  inline static Nginx* nginx_ = nullptr;
  TempDir tmp_;
  std::optional<std::string> savedTmp_;
  std::ostringstream out_;
  // A colour terminal that collects the view in out_.
  output::StreamSink sink_{out_};
  output::Output output_{sink_, sink_, {.outTerminal = true, .errTerminal = true}};
};

inline std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The requests a test server was asked from the n-th on.
inline std::vector<std::string> requestsSince(const TestServer& server, size_t n) {
  const auto all = server.requests();
  return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(n), all.end());
}

}  // namespace kv::downloader::testing

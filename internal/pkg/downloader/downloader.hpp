// One file fetched over HTTP(S) in parallel byte ranges, resumable across
// runs (even after the process was killed) and checked against an expected
// MD5 digest before it is put at its target path.
//
//   KV_ASSIGN_OR_RETURN(auto d, kv::downloader::NewDownloader(
//       url, "/usr/local/bin/jq",
//       {kv::downloader::WithConcurrency(5), kv::downloader::WithChunkSize(5242880),
//        kv::downloader::WithRetries(3), kv::downloader::WithExpectedHash(md5)}));
//   KV_TRY_WRAP(d->Download(), "failed to download jq");
//
// Ranges are written as part files "<key>.part<index>" in the work folder
// $TMPDIR/korvanta-downloads (/tmp when TMPDIR is unset or empty), beside a
// JSON resume record "<key>.progress", where the key is md5(URL +
// TargetPath): downloads of different URLs, or to different folders, never
// share a file there. A chunk is fetched into "<key>.part<index>.partial"
// and renamed once whole; the bytes of a chunk cut off (a failed attempt, a
// failed run, a killed process) are kept, and the next attempt or run asks
// only for the rest of the chunk. The folder is private to the user running
// the tool (mode 0700); a folder that is not a real directory owned by that
// user, or that others may write into, is refused.
//
// While Download runs, a live progress view is drawn on standard output (or
// the output given with WithOutput).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/output/output.hpp"

namespace kv::downloader {

// One byte range of the file.
struct Chunk {
  std::string URL;
  std::int64_t Start = 0;  // first byte, inclusive
  std::int64_t End = 0;    // last byte, inclusive; length is End - Start + 1
  int Index = 0;
  std::string TempPath;  // the part file
  bool Completed = false;

  std::int64_t length() const { return End - Start + 1; }
};

// One sample handed to the progress view after a chunk completes.
struct ProgressInfo {
  std::int64_t TotalSize = 0;
  std::int64_t Downloaded = 0;  // bytes in completed chunks
  double Speed = 0;             // bytes per second since the previous sample
  double Progress = 0;          // percent, 0 to 100
  std::int64_t ETA = -1;        // nanoseconds; negative when unknown
  int ChunksTotal = 0;
  int ChunksSuccess = 0;
};

// What the options set. Defaults are the ones every installer relies on.
struct Settings {
  std::int64_t ChunkSize = 5242880;
  int Concurrency = 5;
  int Retries = 3;           // attempts per chunk, the first included
  std::string expectedHash;  // MD5, hexadecimal in either case; empty: no check

  // After the k-th failed attempt of a chunk the worker pauses k times this.
  std::chrono::milliseconds retryPause{1000};
  // A connection that is not up within connectTimeout, or a transfer slower
  // than lowSpeedLimit bytes/s for lowSpeedTime, fails the attempt.
  std::chrono::seconds connectTimeout{30};
  long lowSpeedLimit = 1024;
  std::chrono::seconds lowSpeedTime{30};
  // Where the progress view (and the "Resuming previous download..." line)
  // is drawn; nullptr draws nothing.
  ::kv::output::Output* output = &::kv::output::Process();
  // Where the part files and the resume record live; empty: the shared
  // work folder above.
  std::string workDir;
};

using Option = std::function<void(Settings&)>;

[[nodiscard]] Option WithConcurrency(int workers);
[[nodiscard]] Option WithChunkSize(std::int64_t bytes);
[[nodiscard]] Option WithRetries(int attempts);
[[nodiscard]] Option WithExpectedHash(std::string md5Hex);
// Tuning for slow links and for tests; the defaults suit the installers.
[[nodiscard]] Option WithRetryPause(std::chrono::milliseconds unit);
[[nodiscard]] Option WithStallLimits(std::chrono::seconds connectTimeout, long lowSpeedLimit,
                                     std::chrono::seconds lowSpeedTime);
// The stream the progress view draws on; nullptr: nothing is drawn.
[[nodiscard]] Option WithOutput(::kv::output::Output* out);
// A work folder of the caller's own instead of the shared one, held to the
// same rules (a real directory of the user, private to it).
[[nodiscard]] Option WithWorkDir(std::string path);

class Downloader {
 public:
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // Fetches the file. On success TargetPath holds the complete file (checked
  // when a digest was given) and this download's part files and record are
  // gone. On failure TargetPath is left as it was; the part files and the
  // record stay, so the next Download of the same URL and target resumes.
  // After a digest mismatch the parts and record are removed instead, so that
  // the next call fetches afresh. One Download at a time per Downloader.
  [[nodiscard]] Status Download();

  const std::string& URL() const;
  const std::string& TargetPath() const;
  const Settings& settings() const;
  std::int64_t TotalSize() const;  // known after planning
  // A copy of the current plan, in index order.
  std::vector<Chunk> Chunks() const;
  // Where the part files and the resume record live.
  const std::string& WorkDir() const;

  struct Impl;

 private:
  explicit Downloader(std::unique_ptr<Impl> impl);
  friend Result<std::unique_ptr<Downloader>> NewDownloader(std::string, std::string, const std::vector<Option>&);
  std::unique_ptr<Impl> impl_;
};

// Sets up a download of url into targetPath (whose folder must exist);
// options apply in order, a later one overriding an earlier one. Creates the
// work folder; fails with "failed to create temp directory: <cause>" when it
// cannot be created or is unsafe to use, and with "invalid chunk size: <n>"
// for a chunk size below 1. Fewer than one worker or attempt counts as one.
[[nodiscard]] Result<std::unique_ptr<Downloader>> NewDownloader(std::string url, std::string targetPath,
                                                                const std::vector<Option>& options = {});

// "512 B", "1.5 KB", "5.0 MB": binary units, one decimal.
std::string formatBytes(std::int64_t bytes);
// "42s", "2m05s", "1h05m09s"; negative: "calculating...".
std::string formatDuration(std::int64_t nanoseconds);

}  // namespace kv::downloader

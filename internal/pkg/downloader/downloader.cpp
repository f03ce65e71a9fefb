// How a download runs: the caller's thread plans (from the resume record or
// a HEAD request), then starts the view thread, one joiner thread and the
// workers. Workers take byte ranges first in, first out, each over its own
// keep-alive connection, and stream them into part files under a temporary
// name; a chunk's part file gets its final name only once every byte of it
// is in. The joiner appends finished parts to "<target>.download" in index
// order while the transfer goes on, computing the MD5 on the way, so that at
// the end only the last parts remain to be joined. The joined file replaces
// the target only after it has been checked.
#include "internal/pkg/downloader/downloader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include <fmt/core.h>

#include "internal/pkg/downloader/impl.hpp"
#include "internal/pkg/utils/files.hpp"

namespace kv::downloader {
namespace {

// The joined file is built beside the target and renamed over it only once
// it has been checked.
constexpr std::string_view kJoiningSuffix = ".download";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

// ---------------------------------------------------------------- options

Option WithConcurrency(int workers) {
  return [workers](Settings& s) { s.Concurrency = workers; };
}
Option WithChunkSize(std::int64_t bytes) {
  return [bytes](Settings& s) { s.ChunkSize = bytes; };
}
Option WithRetries(int attempts) {
  return [attempts](Settings& s) { s.Retries = attempts; };
}
Option WithExpectedHash(std::string md5Hex) {
  return [h = std::move(md5Hex)](Settings& s) { s.expectedHash = h; };
}
Option WithRetryPause(std::chrono::milliseconds unit) {
  return [unit](Settings& s) { s.retryPause = unit; };
}
Option WithStallLimits(std::chrono::seconds connectTimeout, long lowSpeedLimit, std::chrono::seconds lowSpeedTime) {
  return [=](Settings& s) {
    s.connectTimeout = connectTimeout;
    s.lowSpeedLimit = lowSpeedLimit;
    s.lowSpeedTime = lowSpeedTime;
  };
}
Option WithOutput(output::Output* out) {
  return [out](Settings& s) { s.output = out; };
}
Option WithWorkDir(std::string path) {
  return [p = std::move(path)](Settings& s) { s.workDir = p; };
}

Result<std::unique_ptr<Downloader>> NewDownloader(std::string url, std::string targetPath,
                                                  const std::vector<Option>& options) {
  auto impl = std::make_unique<Downloader::Impl>();
  impl->url = std::move(url);
  impl->targetPath = std::move(targetPath);
  for (const Option& apply : options) apply(impl->settings);
  if (impl->settings.ChunkSize < 1) return failf("invalid chunk size: %d", impl->settings.ChunkSize);
  auto work = WorkDir::open(impl->settings.workDir.empty() ? defaultWorkDir() : impl->settings.workDir);
  if (!work) return failWrap("failed to create temp directory", work.error());
  impl->work = std::move(*work);
  impl->recordName = recordFileName(impl->url, impl->targetPath);
  return std::unique_ptr<Downloader>(new Downloader(std::move(impl)));
}

Downloader::Downloader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Downloader::~Downloader() = default;

const std::string& Downloader::URL() const { return impl_->url; }
const std::string& Downloader::TargetPath() const { return impl_->targetPath; }
const Settings& Downloader::settings() const { return impl_->settings; }
const std::string& Downloader::WorkDir() const { return impl_->work.path(); }
std::int64_t Downloader::TotalSize() const {
  std::lock_guard lock(impl_->mu);
  return impl_->totalSize;
}
std::vector<Chunk> Downloader::Chunks() const {
  std::lock_guard lock(impl_->mu);
  return impl_->chunks;
}

// ---------------------------------------------------------------- Download

Status Downloader::Download() {
  Impl& d = *impl_;
  d.startRun();
  KV_TRY(d.prepare());
  std::atomic<bool> succeeded{false};
  std::thread viewThread;
  if (d.samples) viewThread = std::thread([&] { d.reportProgress(succeeded); });
  Status result = d.fetchAndPlace();
  if (d.samples) {
    succeeded = result.has_value();
    d.samples->close();
    viewThread.join();
  }
  return result;
}

void Downloader::Impl::startRun() {
  startTime = lastUpdate = runStart = Clock::now();
  runStartBytes = 0;
  sampleSeq = 0;
  errors.clear();
  joinAborted = false;
  samples = settings.output != nullptr ? std::make_unique<SampleQueue>() : nullptr;
}

Status Downloader::Impl::fetchAndPlace() {
  // Opened before anything is fetched: a target folder that cannot be
  // written fails now rather than after the whole transfer.
  const std::string joining = joiningPath();
  ::unlink(joining.c_str());
  const int out = ::open(joining.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) return std::unexpected(errnoError("open " + joining));
  Result<std::string> digest = transfer(out);
  // On disk before it takes the target's name (and the name after): a power
  // cut never leaves an empty or partial file as the target.
  if (digest && ::fsync(out) != 0) digest = std::unexpected(errnoError("fsync " + joining));
  if (::close(out) != 0 && digest) digest = std::unexpected(errnoError("close " + joining));
  if (!digest) {
    ::unlink(joining.c_str());
    return std::unexpected(digest.error());
  }
  return placeTarget(*digest);
}

// Fetches and joins; the first worker error wins over what the joiner says.
Result<std::string> Downloader::Impl::transfer(int out) {
  planJobs();
  {
    std::lock_guard lock(mu);
    runStart = Clock::now();
    runStartBytes = completedBytes();
  }
  Result<std::string> joined = std::string();
  std::thread joiner([&] { joined = joinAsCompleted(out); });

  const int workers = std::clamp<int>(settings.Concurrency, 1, static_cast<int>(jobs.size()));
  std::atomic<size_t> nextJob{0};
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(workers));
  for (int i = 0; i < workers; ++i) pool.emplace_back([&] { worker(nextJob); });
  for (auto& t : pool) t.join();
  dropUnfinishedParts();

  {
    std::lock_guard lock(mu);
    joinAborted = true;  // a joiner still waiting waits for a chunk that failed
  }
  chunkDone.notify_all();
  joiner.join();
  if (!errors.empty()) return std::unexpected(errors.front());
  return joined;
}

Status Downloader::Impl::placeTarget(const std::string& digest) {
  const std::string joining = joiningPath();
  if (!expectedHash.empty() && lower(expectedHash) != digest) {
    // The parts themselves are bad: keeping them would fail every later
    // attempt the same way.
    cleanup();
    ::unlink(joining.c_str());
    return std::unexpected(Error(fmt::format("hash mismatch: expected {}, got {}", expectedHash, digest)));
  }
  if (::rename(joining.c_str(), targetPath.c_str()) != 0) {
    Error e = errnoError(fmt::format("rename {} {}", joining, targetPath));
    ::unlink(joining.c_str());
    return std::unexpected(e);
  }
  KV_TRY(utils::SyncFolderOf(targetPath));
  cleanup();
  return {};
}

std::string Downloader::Impl::joiningPath() const { return targetPath + std::string(kJoiningSuffix); }

HttpLimits Downloader::Impl::limits() const {
  return HttpLimits{settings.connectTimeout, settings.lowSpeedLimit, settings.lowSpeedTime};
}

// ---------------------------------------------------------------- view

void Downloader::Impl::reportProgress(const std::atomic<bool>& succeeded) {
  // The plan's sizes are fixed before the view starts, so they are read
  // without the lock.
  ProgressView view(*settings.output);
  view.header(
      ViewHeader{baseName(targetPath), totalSize, static_cast<int>(chunks.size()), chunkSize, settings.Concurrency});
  while (auto sample = samples->next()) view.sample(*sample);
  view.footer(Clock::now() - startTime, succeeded.load());
}

}  // namespace kv::downloader

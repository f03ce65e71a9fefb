// The workers of a download: each takes jobs in turn and fetches their
// ranges into the chunks' files, going on from the bytes an earlier attempt
// or run left there, and gives a chunk's file its part name once it is whole.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include <fmt/core.h>

#include "internal/pkg/downloader/impl.hpp"

#include <algorithm>

namespace kv::downloader {

void Downloader::Impl::worker(std::atomic<size_t>& nextJob) {
  HttpClient http(limits());
  for (size_t j; (j = nextJob.fetch_add(1)) < jobs.size();) {
    const Job& job = jobs[j];
    Transfer& transfer = transfers[static_cast<size_t>(job.chunk)];
    bool completed = false;
    {
      std::lock_guard lock(mu);
      completed = chunks[static_cast<size_t>(job.chunk)].Completed;
    }
    if (completed) {
      publishSample();
      continue;
    }
    {
      std::lock_guard lock(transfer.m);
      if (transfer.failed) continue;  // another piece of this chunk already failed
    }
    Status done = fetchJob(http, job);
    if (done) {
      done = finishJob(job);
    } else {
      std::lock_guard lock(transfer.m);
      transfer.failed = true;
    }
    if (!done) {
      std::lock_guard lock(errMu);
      errors.push_back(Error(fmt::format("failed to download chunk {}: {}", job.chunk, done.error().message())));
      return;
    }
  }
}

// Up to Settings::Retries attempts, each going on from the bytes the ones
// before it left in the chunk's file.
Status Downloader::Impl::fetchJob(HttpClient& http, const Job& job) {
  KV_ASSIGN_OR_RETURN(const int fd, openChunkFile(job));
  KV_ASSIGN_OR_RETURN(std::int64_t done, bytesKept(job, fd));
  const int attempts = std::max(1, settings.Retries);
  Status last;
  for (int k = 1; k <= attempts; ++k) {
    last = fetchRest(http, job, fd, done);
    if (last) return last;
    if (k < attempts) std::this_thread::sleep_for(settings.retryPause * k);
  }
  return last;
}

// One attempt at the bytes of the job that are not in yet; `done` counts
// those that are. When a range going on from kept bytes is answered with
// other bytes, the server's idea of the file cannot be trusted to match the
// kept ones: they are dropped and the job is fetched whole at once.
Status Downloader::Impl::fetchRest(HttpClient& http, const Job& job, int fd, std::int64_t& done) {
  const Chunk& chunk = chunks[static_cast<size_t>(job.chunk)];
  const std::int64_t offset = job.start - chunk.Start;  // of the job in the chunk's file
  // All in already: a run was cut off between the last byte and the rename.
  if (job.start + done > job.end) return {};
  const bool resuming = done > 0;
  RangeReceipt got;
  Status st = http.fetchRange(chunk.URL, job.start + done, job.end, fd, offset + done, got);
  done += got.written;
  if (st || !got.offRange || !resuming) return st;
  if (!transfers[static_cast<size_t>(job.chunk)].pieced && ::ftruncate(fd, 0) != 0) {
    return std::unexpected(errnoError("truncate " + work.pathOf(fileOf(chunk, kPartialSuffix))));
  }
  st = http.fetchRange(chunk.URL, job.start, job.end, fd, offset, got);
  done = got.written;
  return st;
}

// The chunk's file, opened by the first of its jobs to start: a chunk in
// pieces starts empty, a whole one keeps what it holds.
Result<int> Downloader::Impl::openChunkFile(const Job& job) {
  Transfer& transfer = transfers[static_cast<size_t>(job.chunk)];
  std::lock_guard lock(transfer.m);
  if (transfer.fd < 0) {
    const std::string name = fileOf(chunks[static_cast<size_t>(job.chunk)], transferSuffix(job.chunk));
    KV_ASSIGN_OR_RETURN(transfer.fd, transfer.pieced ? work.createFresh(name, 0666) : work.openToContinue(name, 0666));
  }
  return transfer.fd;
}

// How much of a whole chunk its file already holds. A file longer than the
// chunk is not of this plan: it is emptied and the chunk fetched afresh.
Result<std::int64_t> Downloader::Impl::bytesKept(const Job& job, int fd) const {
  if (transfers[static_cast<size_t>(job.chunk)].pieced) return 0;
  const Chunk& chunk = chunks[static_cast<size_t>(job.chunk)];
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errnoError("stat " + work.pathOf(fileOf(chunk, kPartialSuffix))));
  if (st.st_size <= chunk.length()) return static_cast<std::int64_t>(st.st_size);
  if (::ftruncate(fd, 0) != 0) {
    return std::unexpected(errnoError("truncate " + work.pathOf(fileOf(chunk, kPartialSuffix))));
  }
  return 0;
}

// Once the last job of a chunk is in, the chunk's file takes the part name,
// which from then on stands for a whole chunk.
Status Downloader::Impl::finishJob(const Job& job) {
  const Chunk& chunk = chunks[static_cast<size_t>(job.chunk)];
  Transfer& transfer = transfers[static_cast<size_t>(job.chunk)];
  int fd = -1;
  {
    std::lock_guard lock(transfer.m);
    if (--transfer.piecesLeft > 0 || transfer.failed) return {};
    fd = std::exchange(transfer.fd, -1);
  }
  const std::string name = fileOf(chunk, transferSuffix(job.chunk));
  Status st;
  if (::close(fd) != 0) st = std::unexpected(errnoError("close " + work.pathOf(name)));
  if (st && work.regularFileSize(name) != chunk.length()) {
    st = failf("part file %s does not hold the %d bytes of its range", work.pathOf(name), chunk.length());
  }
  if (st) st = work.rename(name, partName(chunk));
  if (!st) {
    work.remove(name);
    return st;
  }
  markCompleted(job.chunk);
  return {};
}

// At the end of a run, the files of chunks that did not get all their bytes:
// a whole chunk's keeps what it holds for the next run (unless that is
// nothing); a chunk in pieces' goes, as its holes look like bytes.
void Downloader::Impl::dropUnfinishedParts() {
  for (size_t i = 0; i < chunks.size(); ++i) {
    Transfer& t = transfers[i];
    if (t.fd < 0) continue;
    ::close(t.fd);
    t.fd = -1;
    const std::string name = fileOf(chunks[i], transferSuffix(static_cast<int>(i)));
    if (t.pieced || work.regularFileSize(name) == 0) work.remove(name);
  }
}

// ---------------------------------------------------------------- progress

// The sample is taken with the change, so that each completed chunk has its
// own count on the view.
void Downloader::Impl::markCompleted(int index) {
  SampleQueue::Sample sample;
  {
    std::lock_guard lock(mu);
    chunks[static_cast<size_t>(index)].Completed = true;
    ++version;
    sample = takeSample();
  }
  chunkDone.notify_all();
  if (samples) samples->put(sample);
  saveProgress();
}

void Downloader::Impl::publishSample() {
  SampleQueue::Sample sample;
  {
    std::lock_guard lock(mu);
    sample = takeSample();
  }
  if (samples) samples->put(sample);
}

std::int64_t Downloader::Impl::completedBytes() const {
  std::int64_t sum = 0;
  for (const Chunk& c : chunks) sum += c.Completed ? c.length() : 0;
  return sum;
}

SampleQueue::Sample Downloader::Impl::takeSample() {
  const std::int64_t sum = completedBytes();
  const int done = static_cast<int>(std::count_if(chunks.begin(), chunks.end(), [](const Chunk& c) { return c.Completed; }));
  const double progress = static_cast<double>(sum) / static_cast<double>(totalSize) * 100;
  const TimePoint now = Clock::now();
  const double elapsed = std::chrono::duration<double>(now - runStart).count();
  const double speed = static_cast<double>(sum - runStartBytes) / elapsed;
  std::int64_t eta = -1;
  if (speed != 0) {
    const double ns = static_cast<double>(totalSize - sum) / speed * 1e9;
    if (std::isfinite(ns) && ns >= -9.2e18 && ns <= 9.2e18) eta = static_cast<std::int64_t>(ns);
  }
  lastUpdate = now;
  return {++sampleSeq, ProgressInfo{totalSize, sum, speed, progress, eta, static_cast<int>(chunks.size()), done}};
}

void Downloader::Impl::saveProgress() {
  std::lock_guard writer(recordMu);
  ProgressFile r;
  {
    std::lock_guard lock(mu);
    if (version == savedVersion) return;  // a write since this change already holds it
    savedVersion = version;
    r = ProgressFile{url, targetPath, totalSize, chunkSize, chunks, startTime, lastUpdate, expectedHash};
  }
  // A record that cannot be written only costs a later resume.
  (void)work.writeFileAtomically(recordName, encodeRecord(r), 0644);
}

}  // namespace kv::downloader

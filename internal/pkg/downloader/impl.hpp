// The state of one Downloader, shared by the units that carry out a run:
// downloader.cpp (options, the run and placing the target), planning.cpp (the
// plan, from the resume record or a size probe, and the jobs of a run),
// transfer.cpp (the workers that fetch ranges into part files) and join.cpp
// (joining the parts in order).
//
// Locks: `mu` guards the chunks' Completed flags and the progress figures;
// nothing but memory is touched under it. `recordMu` puts record writes in
// a row, each of the state as it is when the write begins, so an older state
// is never written over a newer one; it is taken before `mu`, never after.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/downloader/downloader.hpp"
#include "internal/pkg/downloader/http.hpp"
#include "internal/pkg/downloader/record.hpp"
#include "internal/pkg/downloader/view.hpp"
#include "internal/pkg/downloader/workdir.hpp"

namespace kv::downloader {

using Clock = std::chrono::system_clock;

// A chunk fetched as one range is written from its first byte on under this
// suffix, so the file's size is always how much of the chunk is in: a later
// attempt, or a later run, goes on from there.
inline constexpr std::string_view kPartialSuffix = ".partial";
// A chunk fetched in several pieces at once has holes until its last piece
// is in, so it is written under this suffix and never taken up by another
// run.
inline constexpr std::string_view kPiecesSuffix = ".pieces";

struct Downloader::Impl {
  std::string url;
  std::string targetPath;
  Settings settings;
  ::kv::downloader::WorkDir work;
  std::string recordName;

  // The plan, fixed before the workers start but for Completed (under mu).
  std::int64_t totalSize = 0;
  std::int64_t chunkSize = 0;  // of the plan in use (the record's when resuming)
  std::vector<Chunk> chunks;
  std::string expectedHash;
  TimePoint startTime;

  mutable std::mutex mu;
  std::condition_variable chunkDone;  // with mu: a chunk became Completed
  bool joinAborted = false;           // under mu
  TimePoint lastUpdate;               // under mu
  // The speed is what this run fetched over the time it has been fetching:
  // parts a resumed download already had, and chunks that end together,
  // say nothing of the connection.
  TimePoint runStart;                 // under mu
  std::int64_t runStartBytes = 0;     // under mu
  std::uint64_t version = 0;          // under mu: counts changes the record must show
  std::uint64_t sampleSeq = 0;        // under mu: numbers the view's samples

  std::mutex recordMu;
  std::uint64_t savedVersion = 0;  // under recordMu

  std::unique_ptr<SampleQueue> samples;  // null without a view
  std::mutex errMu;
  std::vector<Error> errors;  // one per failed worker at most

  // One byte range to fetch into a chunk's file: the whole chunk, or a piece
  // of one of the last chunks (see planJobs).
  struct Job {
    int chunk = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;
  };
  // The file of a chunk being fetched, shared by its pieces.
  struct Transfer {
    std::mutex m;
    int fd = -1;
    int piecesLeft = 0;
    bool failed = false;
    bool pieced = false;  // fixed by planJobs
  };
  std::vector<Job> jobs;                  // of this run, fixed before the workers start
  std::unique_ptr<Transfer[]> transfers;  // one per chunk

  // --- the run (downloader.cpp)
  void startRun();
  Status fetchAndPlace();
  Result<std::string> transfer(int out);
  Status placeTarget(const std::string& digest);
  void reportProgress(const std::atomic<bool>& succeeded);
  std::string joiningPath() const;

  // --- planning (planning.cpp)
  Status prepare();
  Status loadProgress();
  bool planMatches(const ProgressFile& r) const;
  Status planFresh();
  void planJobs();
  std::vector<std::int64_t> tailPieces() const;

  // --- transfer (transfer.cpp)
  void worker(std::atomic<size_t>& nextJob);
  Status fetchJob(HttpClient& http, const Job& job);
  Status fetchRest(HttpClient& http, const Job& job, int fd, std::int64_t& done);
  Result<int> openChunkFile(const Job& job);
  Result<std::int64_t> bytesKept(const Job& job, int fd) const;
  Status finishJob(const Job& job);
  void dropUnfinishedParts();
  void markCompleted(int index);
  void publishSample();
  SampleQueue::Sample takeSample();
  std::int64_t completedBytes() const;  // under mu  // REQUIRES: mu held
  void saveProgress();
  HttpLimits limits() const;

  // --- joining (join.cpp)
  // Joins the parts into `out` in index order as they complete, digesting on
  // the way; returns the digest ("" when none is wanted).
  Result<std::string> joinAsCompleted(int out);
  void cleanup();

  // Names in the work folder.
  std::string partName(const Chunk& c) const { return partFileName(url, targetPath, c.Index); }
  std::string fileOf(const Chunk& c, std::string_view suffix) const { return partName(c) + std::string(suffix); }
  std::string_view transferSuffix(int index) const {
    return transfers[static_cast<size_t>(index)].pieced ? kPiecesSuffix : kPartialSuffix;
  }
};

}  // namespace kv::downloader

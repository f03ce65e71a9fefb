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
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "internal/pkg/downloader/http.hpp"
#include "internal/pkg/downloader/record.hpp"
#include "internal/pkg/downloader/view.hpp"
#include "internal/pkg/downloader/workdir.hpp"
#include "internal/pkg/utils/system.hpp"

namespace kv::downloader {
namespace {

using Clock = std::chrono::system_clock;

// A part file at its final name is always a whole, checked chunk: ranges are
// written under this suffix and renamed once they are complete.
constexpr std::string_view kPartialSuffix = ".partial";
// The joined file is built beside the target and renamed over it only once
// it has been checked.
constexpr std::string_view kJoiningSuffix = ".download";
constexpr size_t kJoinBuffer = 1 << 20;
// Tail pieces are never smaller than this: below it a request costs more
// than the parallelism gains.
constexpr std::int64_t kMinPiece = 256 * 1024;

// A queue of capacity zero: a send returns once the receiver has taken the
// value, so samples reach the view one at a time and in order.
template <class T>
class HandOff {
 public:
  void send(T value) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !slot_ || closed_; });
    if (closed_) return;
    slot_ = std::move(value);
    const auto ticket = ++sent_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= ticket || closed_; });
  }
  std::optional<T> receive() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return slot_.has_value() || closed_; });
    if (!slot_) return std::nullopt;
    std::optional<T> value = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return value;
  }
  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  std::uint64_t sent_ = 0;
  std::uint64_t taken_ = 0;
  bool closed_ = false;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

Status writeAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errnoError("write"));
    data += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

// Appends the whole of `in` to `out`. With a digest wanted, the bytes are
// fed through `md` on their way, so each is read once; without one the
// kernel copies them. Returns the number of bytes appended. (Reading, not
// mapping: a part cut short under us must be an error, not a SIGBUS.)
Result<std::int64_t> appendFile(int in, int out, EVP_MD_CTX* md, std::vector<char>& buf) {
  std::int64_t total = 0;
  if (md == nullptr) {
    for (;;) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && total == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        break;  // not offered here: read and write instead
      }
      if (n < 0) return std::unexpected(errnoError("copy"));
      if (n == 0) return total;
      total += n;
    }
  }
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errnoError("read"));
    if (n == 0) return total;
    if (md != nullptr) EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
    KV_TRY(writeAll(out, buf.data(), static_cast<size_t>(n)));
    total += n;
  }
}

std::string hex(const unsigned char* data, unsigned int len) {
  std::string s;
  for (unsigned int i = 0; i < len; ++i) s += fmt::format("{:02x}", data[i]);
  return s;
}

}  // namespace

struct Downloader::Impl {
  std::string url;
  std::string targetPath;
  Settings settings;
  ::kv::downloader::WorkDir work;
  std::string recordName;

  std::int64_t totalSize = 0;
  std::int64_t chunkSize = 0;  // of the plan in use (the record's when resuming)
  std::vector<Chunk> chunks;   // ranges fixed once planned; Completed under mu
  double progress = 0;
  std::string expectedHash;
  TimePoint startTime;
  TimePoint lastUpdate;
  std::int64_t lastBytes = 0;

  mutable std::mutex mu;
  std::condition_variable chunkDone;  // with mu: a chunk became Completed
  bool joinAborted = false;           // under mu

  // One byte range to fetch into a chunk's part file: the whole chunk, or a
  // piece of one of the last chunks (see planJobs).
  struct Job {
    int chunk = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;
  };
  // The part file of a chunk being fetched, shared by its pieces.
  struct Transfer {
    std::mutex m;
    int fd = -1;
    int piecesLeft = 0;
    bool failed = false;
  };
  std::vector<Job> jobs;                  // of this run, fixed before the workers start
  std::unique_ptr<Transfer[]> transfers;  // one per chunk

  std::unique_ptr<HandOff<ProgressInfo>> progressChan;  // null without a view
  std::mutex errMu;
  std::vector<Error> errors;  // one per failed worker at most

  // --- planning
  Status prepare();
  Status loadProgress();
  bool planMatches(const ProgressFile& r) const;
  Status planFresh();

  // --- transfer
  void planJobs();
  void worker(std::atomic<size_t>& nextJob);
  Status fetchPiece(HttpClient& http, const Job& job);
  Status finishPiece(const Job& job);
  void dropUnfinishedParts();
  HttpLimits limits() const {
    return HttpLimits{settings.connectTimeout, settings.lowSpeedLimit, settings.lowSpeedTime};
  }
  void updateProgress();  // REQUIRES: mu held
  void saveProgress();    // REQUIRES: mu held

  // --- joining and checking
  // Joins the parts into `out` in index order as they complete, digesting on
  // the way; returns the digest ("" when none is wanted).
  Result<std::string> joinAsCompleted(int out);
  void cleanup();
  std::string joiningPath() const { return targetPath + std::string(kJoiningSuffix); }

  void reportProgress(ProgressView& view, const std::atomic<bool>& succeeded);
};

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
Option WithOutput(std::ostream* out) {
  return [out](Settings& s) { s.output = out; };
}

Result<std::unique_ptr<Downloader>> NewDownloader(std::string url, std::string targetPath,
                                                  const std::vector<Option>& options) {
  auto impl = std::make_unique<Downloader::Impl>();
  impl->url = std::move(url);
  impl->targetPath = std::move(targetPath);
  for (const Option& apply : options) apply(impl->settings);
  if (impl->settings.ChunkSize < 1) return failf("invalid chunk size: %d", impl->settings.ChunkSize);
  auto work = WorkDir::open(defaultWorkDir());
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
  d.startTime = d.lastUpdate = Clock::now();
  d.lastBytes = 0;
  d.errors.clear();
  d.joinAborted = false;
  d.progressChan = d.settings.output != nullptr ? std::make_unique<HandOff<ProgressInfo>>() : nullptr;

  KV_TRY(d.prepare());

  std::atomic<bool> succeeded{false};
  std::optional<ProgressView> view;
  std::thread viewThread;
  if (d.progressChan) {
    view.emplace(*d.settings.output);
    viewThread = std::thread([&] { d.reportProgress(*view, succeeded); });
  }
  // The view must be ended on every return below.
  auto finish = [&](Status result) -> Status {
    succeeded = result.has_value();
    if (d.progressChan) {
      d.progressChan->close();
      viewThread.join();
    }
    return result;
  };

  // Opened before anything is fetched: a target folder that cannot be
  // written fails now rather than after the whole transfer.
  const std::string joining = d.joiningPath();
  ::unlink(joining.c_str());
  const int out = ::open(joining.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) return finish(std::unexpected(errnoError("open " + joining)));

  d.planJobs();
  Result<std::string> joined = std::string();
  std::thread joiner([&] { joined = d.joinAsCompleted(out); });

  const int workers = std::clamp<int>(d.settings.Concurrency, 1, static_cast<int>(d.jobs.size()));
  std::atomic<size_t> nextJob{0};
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(workers));
  for (int i = 0; i < workers; ++i) pool.emplace_back([&] { d.worker(nextJob); });
  for (auto& t : pool) t.join();
  d.dropUnfinishedParts();

  {
    std::lock_guard lock(d.mu);
    d.joinAborted = true;  // a joiner still waiting waits for a chunk that failed
    d.chunkDone.notify_all();
  }
  joiner.join();
  // On disk before it takes the target's name (and the name after): a power
  // cut never leaves an empty or partial file as the target.
  bool closed = !joined || ::fsync(out) == 0;
  closed = ::close(out) == 0 && closed;

  auto abandon = [&](Error e) {
    ::unlink(joining.c_str());
    return finish(std::unexpected(std::move(e)));
  };
  if (!d.errors.empty()) return abandon(d.errors.front());
  if (!joined) return abandon(joined.error());
  if (!closed) return abandon(errnoError("close " + joining));

  if (!d.expectedHash.empty() && lower(d.expectedHash) != *joined) {
    // The parts themselves are bad: keeping them would fail every later
    // attempt the same way.
    d.cleanup();
    return abandon(Error(fmt::format("hash mismatch: expected {}, got {}", d.expectedHash, *joined)));
  }
  if (::rename(joining.c_str(), d.targetPath.c_str()) != 0) {
    return abandon(errnoError(fmt::format("rename {} {}", joining, d.targetPath)));
  }
  if (auto synced = utils::SyncFolderOf(d.targetPath); !synced) return finish(std::move(synced));
  d.cleanup();
  return finish({});
}

// ---------------------------------------------------------------- planning

Status Downloader::Impl::prepare() {
  if (loadProgress()) {
    if (settings.output != nullptr) {
      *settings.output << "\n\033[33mResuming previous download...\033[0m\n";
      settings.output->flush();
    }
    // A part the record counts as fetched must still be there, whole;
    // otherwise it is fetched again rather than failing the join forever.
    for (Chunk& c : chunks) {
      if (c.Completed && work.regularFileSize(partFileName(targetPath, c.Index)) != c.length()) {
        c.Completed = false;
      }
    }
    return {};
  }
  return planFresh();
}

Status Downloader::Impl::loadProgress() {
  KV_ASSIGN_OR_RETURN(const std::string text, work.readFile(recordName));
  KV_ASSIGN_OR_RETURN(ProgressFile r, decodeRecord(text));
  if (r.url != url || r.targetPath != targetPath) return fail("progress file mismatch");
  if (!planMatches(r)) return fail("progress file holds an inconsistent plan");
  totalSize = r.totalSize;
  chunkSize = r.chunkSize;
  chunks = std::move(r.chunks);
  startTime = r.startTime;
  lastUpdate = r.lastUpdate;
  expectedHash = settings.expectedHash.empty() ? r.expectedHash : settings.expectedHash;
  return {};
}

// The record is trusted only for what it was written for: the plan NewDownloader
// would cut for its sizes, with the part files in this work folder.
bool Downloader::Impl::planMatches(const ProgressFile& r) const {
  if (r.totalSize <= 0 || r.chunkSize <= 0) return false;
  const std::int64_t count = (r.totalSize - 1) / r.chunkSize + 1;
  if (static_cast<std::int64_t>(r.chunks.size()) != count) return false;
  for (size_t i = 0; i < r.chunks.size(); ++i) {
    const Chunk& c = r.chunks[i];
    const std::int64_t start = static_cast<std::int64_t>(i) * r.chunkSize;
    const std::int64_t end = std::min(start + r.chunkSize - 1, r.totalSize - 1);
    if (c.Index != static_cast<int>(i) || c.Start != start || c.End != end || c.URL != url ||
        c.TempPath != work.pathOf(partFileName(targetPath, c.Index))) {
      return false;
    }
  }
  return true;
}

Status Downloader::Impl::planFresh() {
  HttpClient http(limits());
  auto length = http.contentLength(url);
  if (!length) return failWrap("failed to get file size", length.error());
  if (*length <= 0) return failf("invalid file size: %d", *length);
  totalSize = *length;
  chunkSize = settings.ChunkSize;
  expectedHash = settings.expectedHash;
  chunks.clear();
  int index = 0;
  for (std::int64_t start = 0; start < totalSize; ++index) {
    Chunk c;
    c.URL = url;
    c.Start = start;
    c.End = std::min(start + chunkSize - 1, totalSize - 1);
    c.Index = index;
    const std::string name = partFileName(targetPath, index);
    c.TempPath = work.pathOf(name);
    // A whole part left by an earlier run is reused.
    c.Completed = work.regularFileSize(name) == c.length();
    start = c.End + 1;
    chunks.push_back(std::move(c));
  }
  return {};
}

// ---------------------------------------------------------------- transfer

// Chunks are handed out first in, first out. With P chunks to fetch and W
// workers, the last P mod W of them would run on only some of the
// connections while the others sit idle; those are cut into pieces that the
// workers share, so every connection stays busy to the end. A piece is
// fetched into its chunk's part file at its own offset; the chunk counts as
// fetched only when every piece of it has been.
void Downloader::Impl::planJobs() {
  const size_t workers = static_cast<size_t>(std::max(1, settings.Concurrency));
  std::vector<size_t> pending;
  for (const Chunk& c : chunks) {
    if (!c.Completed) pending.push_back(static_cast<size_t>(c.Index));
  }
  const size_t tail = pending.size() > workers ? pending.size() % workers : 0;
  // Pieces per tail chunk: `workers` pieces in all, shared in proportion to
  // the chunks' lengths (the last chunk is usually shorter), none below
  // kMinPiece.
  std::vector<std::int64_t> pieces(chunks.size(), 1);
  if (tail > 0) {
    const std::vector<size_t> last(pending.end() - static_cast<std::ptrdiff_t>(tail), pending.end());
    std::int64_t bytes = 0;
    for (size_t i : last) bytes += chunks[i].length();
    std::int64_t given = 0;
    for (size_t i : last) {
      pieces[i] = std::max<std::int64_t>(1, chunks[i].length() * static_cast<std::int64_t>(workers) / bytes);
      given += pieces[i];
    }
    auto pieceLength = [&](size_t i) { return (chunks[i].length() + pieces[i] - 1) / pieces[i]; };
    for (; given < static_cast<std::int64_t>(workers); ++given) {
      const size_t widest = *std::max_element(last.begin(), last.end(),
                                              [&](size_t a, size_t b) { return pieceLength(a) < pieceLength(b); });
      ++pieces[widest];
    }
    for (size_t i : last) {
      pieces[i] = std::clamp<std::int64_t>(pieces[i], 1, std::max<std::int64_t>(1, chunks[i].length() / kMinPiece));
    }
  }

  jobs.clear();
  transfers = std::make_unique<Transfer[]>(chunks.size());
  for (const Chunk& c : chunks) {
    const size_t i = static_cast<size_t>(c.Index);
    const std::int64_t count = c.Completed ? 1 : pieces[i];
    const std::int64_t each = (c.length() + count - 1) / count;
    int made = 0;
    for (std::int64_t start = c.Start; start <= c.End; start += each, ++made) {
      jobs.push_back(Job{c.Index, start, std::min(start + each - 1, c.End)});
    }
    transfers[i].piecesLeft = made;
  }
}

void Downloader::Impl::worker(std::atomic<size_t>& nextJob) {
  HttpClient http(limits());
  const int attempts = std::max(1, settings.Retries);
  for (size_t j; (j = nextJob.fetch_add(1)) < jobs.size();) {
    const Job& job = jobs[j];
    Transfer& transfer = transfers[static_cast<size_t>(job.chunk)];
    {
      std::lock_guard lock(mu);
      if (chunks[static_cast<size_t>(job.chunk)].Completed) {
        updateProgress();
        continue;
      }
    }
    {
      std::lock_guard lock(transfer.m);
      if (transfer.failed) continue;  // another piece of this chunk already failed
    }
    Status last;
    for (int k = 1; k <= attempts; ++k) {
      last = fetchPiece(http, job);
      if (last) break;
      std::this_thread::sleep_for(settings.retryPause * k);
    }
    if (last) {
      last = finishPiece(job);
    } else {
      std::lock_guard lock(transfer.m);
      transfer.failed = true;
    }
    if (!last) {
      std::lock_guard lock(errMu);
      errors.push_back(Error(fmt::format("failed to download chunk {}: {}", job.chunk, last.error().message())));
      return;
    }
  }
}

Status Downloader::Impl::fetchPiece(HttpClient& http, const Job& job) {
  const Chunk& chunk = chunks[static_cast<size_t>(job.chunk)];
  Transfer& transfer = transfers[static_cast<size_t>(job.chunk)];
  int fd = -1;
  {
    std::lock_guard lock(transfer.m);
    if (transfer.fd < 0) {
      const std::string partial = partFileName(targetPath, chunk.Index) + std::string(kPartialSuffix);
      KV_ASSIGN_OR_RETURN(transfer.fd, work.createFresh(partial, 0666));
    }
    fd = transfer.fd;
  }
  return http.fetchRange(chunk.URL, job.start, job.end, fd, job.start - chunk.Start);
}

Status Downloader::Impl::finishPiece(const Job& job) {
  const size_t i = static_cast<size_t>(job.chunk);
  const Chunk& chunk = chunks[i];
  Transfer& transfer = transfers[i];
  int fd = -1;
  {
    std::lock_guard lock(transfer.m);
    if (--transfer.piecesLeft > 0 || transfer.failed) return {};
    fd = std::exchange(transfer.fd, -1);
  }
  const std::string part = partFileName(targetPath, chunk.Index);
  const std::string partial = part + std::string(kPartialSuffix);
  Status st;
  if (::close(fd) != 0) st = std::unexpected(errnoError("close " + work.pathOf(partial)));
  if (st && work.regularFileSize(partial) != chunk.length()) {
    st = failf("part file %s does not hold the %d bytes of its range", work.pathOf(partial), chunk.length());
  }
  if (st) st = work.rename(partial, part);
  if (!st) {
    work.remove(partial);
    return st;
  }
  std::lock_guard lock(mu);
  chunks[i].Completed = true;
  updateProgress();
  saveProgress();
  chunkDone.notify_all();
  return {};
}

// Parts of chunks that did not get all their pieces are incomplete: they are
// never left under a name that a later run could take for a whole part.
void Downloader::Impl::dropUnfinishedParts() {
  for (size_t i = 0; i < chunks.size(); ++i) {
    Transfer& t = transfers[i];
    if (t.fd < 0) continue;
    ::close(t.fd);
    t.fd = -1;
    work.remove(partFileName(targetPath, chunks[i].Index) + std::string(kPartialSuffix));
  }
}

void Downloader::Impl::updateProgress() {
  std::int64_t sum = 0;
  int done = 0;
  for (const Chunk& c : chunks) {
    if (c.Completed) {
      sum += c.length();
      ++done;
    }
  }
  progress = static_cast<double>(sum) / static_cast<double>(totalSize) * 100;
  const TimePoint now = Clock::now();
  const double elapsed = std::chrono::duration<double>(now - lastUpdate).count();
  const double speed = static_cast<double>(sum - lastBytes) / elapsed;
  std::int64_t eta = -1;
  if (speed != 0) {
    const double ns = static_cast<double>(totalSize - sum) / speed * 1e9;
    if (std::isfinite(ns) && ns >= -9.2e18 && ns <= 9.2e18) eta = static_cast<std::int64_t>(ns);
  }
  lastBytes = sum;
  lastUpdate = now;
  if (progressChan) {
    progressChan->send(ProgressInfo{totalSize, sum, speed, progress, eta, static_cast<int>(chunks.size()), done});
  }
}

void Downloader::Impl::saveProgress() {
  ProgressFile r{url, targetPath, totalSize, chunkSize, chunks, startTime, lastUpdate, expectedHash};
  // A record that cannot be written only costs a later resume.
  (void)work.writeFileAtomically(recordName, encodeRecord(r), 0644);
}

// ---------------------------------------------------------------- joining

Result<std::string> Downloader::Impl::joinAsCompleted(int out) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(nullptr, EVP_MD_CTX_free);
  if (!expectedHash.empty()) {
    md.reset(EVP_MD_CTX_new());
    if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) return fail("cannot start MD5");
  }
  std::vector<char> buf(kJoinBuffer);
  for (const Chunk& c : chunks) {
    {
      std::unique_lock lock(mu);
      chunkDone.wait(lock, [&] { return c.Completed || joinAborted; });
      if (!c.Completed) return std::string();  // the transfer failed; nothing to check
    }
    const std::string part = partFileName(targetPath, c.Index);
    KV_ASSIGN_OR_RETURN(const int in, work.openForReading(part));
    struct stat st {};
    if (::fstat(in, &st) != 0 || st.st_size != c.length()) {
      ::close(in);
      return failf("part file %s does not hold the %d bytes of its range", work.pathOf(part), c.length());
    }
    auto copied = appendFile(in, out, md.get(), buf);
    ::close(in);
    if (!copied) return failWrap(fmt::format("join {}", work.pathOf(part)), copied.error());
    if (*copied != c.length()) {
      return failf("part file %s holds %d bytes instead of %d", work.pathOf(part), *copied, c.length());
    }
  }
  if (!md) return std::string();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return hex(digest, len);
}

void Downloader::Impl::cleanup() {
  // Removing a part frees its pages, which takes a while for large files; a
  // few threads free them side by side.
  auto removeEvery = [this](size_t first, size_t step) {
    for (size_t i = first; i < chunks.size(); i += step) {
      const std::string part = partFileName(targetPath, chunks[i].Index);
      work.remove(part);
      work.remove(part + std::string(kPartialSuffix));
    }
  };
  const size_t helpers = std::min<size_t>(3, chunks.size() / 8);
  std::vector<std::thread> threads;
  for (size_t h = 1; h <= helpers; ++h) threads.emplace_back(removeEvery, h, helpers + 1);
  removeEvery(0, helpers + 1);
  for (auto& t : threads) t.join();
  work.remove(recordName);
}

// ---------------------------------------------------------------- view

void Downloader::Impl::reportProgress(ProgressView& view, const std::atomic<bool>& succeeded) {
  // The plan's sizes are fixed before the view starts; the view never takes
  // mu, since a worker holds mu while it waits for the view.
  view.header(
      ViewHeader{baseName(targetPath), totalSize, static_cast<int>(chunks.size()), chunkSize, settings.Concurrency});
  while (auto sample = progressChan->receive()) view.sample(*sample);
  view.footer(Clock::now() - startTime, succeeded.load());
}

}  // namespace kv::downloader

#include "internal/pkg/gzip/writer.hpp"

#include <sched.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace kv::gzip {
namespace {

constexpr std::size_t kWindow = 32 * 1024;
// Input and output buffers of every block in flight together stay within
// this, whatever the core count: the stream must not grow with the host.
constexpr std::size_t kBufferBudget = 32u << 20;
// A sync flush adds an empty stored block, and pending bits may round up.
constexpr std::size_t kFlushMargin = 64;

struct Slot {
  std::unique_ptr<char[]> in;
  std::size_t inLen = 0;
  std::unique_ptr<char[]> dict;
  std::size_t dictLen = 0;
  std::unique_ptr<unsigned char[]> out;
  std::size_t outCap = 0;
  std::size_t outLen = 0;
  uLong crc = 0;
  bool done = false;
};

// The CPUs this process may run on (a cpuset or taskset narrows them),
// else the online ones.
unsigned usableCpus() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

std::string zlibText(const z_stream& z, int rc) {
  if (z.msg) return z.msg;
  return fmt::format("zlib error {}", rc);
}

}  // namespace

struct ParallelWriter::State {
  int fd;
  WriterOptions options;
  unsigned threads = 1;
  std::vector<Slot> slots;

  std::mutex mu;
  std::condition_variable freeCv;  // the producer waits for a slot
  std::condition_variable workCv;  // workers wait for a block
  std::condition_variable doneCv;  // the output thread waits for the next block
  std::deque<Slot*> freeSlots, work, order;
  bool finishing = false, aborting = false, stopWorkers = false;
  std::optional<Error> error;
  std::atomic<bool> failed{false};

  Slot* filling = nullptr;  // the producer's own, like `finished`
  bool finished = false;
  std::vector<char> tail;  // the last window of input, the next block's dictionary
  std::atomic<std::uint64_t> bytesIn{0}, bytesOut{0};
  std::vector<std::thread> workers;
  std::thread output;

  // Keeps the first error; everyone waiting is woken to see it.
  void setError(Error e) {
    {
      std::lock_guard lock(mu);
      if (!error) error = std::move(e);
      failed = true;
    }
    freeCv.notify_all();
    doneCv.notify_all();
  }
  Error firstError() {
    std::lock_guard lock(mu);
    return *error;
  }

  Status writeAll(const void* data, std::size_t size);
  Status compress(z_stream& z, Slot& slot);
  void workerLoop();
  void outputLoop();
  Status writeEnd(uLong crc, std::uint64_t total);
  Status acquire();
  void submit();
};

Status ParallelWriter::State::writeAll(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t w = ::write(fd, p, size);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errnoError("writing the compressed stream"));
    }
    p += w;
    size -= static_cast<std::size_t>(w);
    bytesOut += static_cast<std::uint64_t>(w);
  }
  return {};
}

// Each block ends on a sync flush, byte-aligned with no final bit, so the
// blocks concatenate into one deflate stream; its window comes from the
// block before, which keeps the ratio of a single-threaded gzip.
Status ParallelWriter::State::compress(z_stream& z, Slot& slot) {
  int rc = ::deflateReset(&z);
  if (rc == Z_OK && slot.dictLen > 0) {
    rc = ::deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(slot.dict.get()), static_cast<uInt>(slot.dictLen));
  }
  if (rc != Z_OK) return failf("compressing: %s", zlibText(z, rc));
  z.next_in = reinterpret_cast<Bytef*>(slot.in.get());
  z.avail_in = static_cast<uInt>(slot.inLen);
  z.next_out = slot.out.get();
  z.avail_out = static_cast<uInt>(slot.outCap);
  rc = ::deflate(&z, Z_SYNC_FLUSH);
  if (rc != Z_OK || z.avail_in != 0 || z.avail_out == 0) {
    return failf("compressing: %s", rc == Z_OK ? std::string("block larger than its bound") : zlibText(z, rc));
  }
  slot.outLen = slot.outCap - z.avail_out;
  slot.crc = ::crc32_z(0, reinterpret_cast<const Bytef*>(slot.in.get()), slot.inLen);
  return {};
}

void ParallelWriter::State::workerLoop() {
  z_stream z{};
  const int init = ::deflateInit2(&z, options.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  if (init != Z_OK) setError(Error(fmt::format("starting the compressor: {}", zlibText(z, init))));
  for (;;) {
    Slot* slot = nullptr;
    {
      std::unique_lock lock(mu);
      workCv.wait(lock, [&] { return !work.empty() || stopWorkers; });
      // Abandoned: what is queued will never be written.
      if (work.empty() || aborting) break;
      slot = work.front();
      work.pop_front();
    }
    // After a failure blocks still pass through, uncompressed and unwritten,
    // so that every slot returns to the producer and nobody waits forever.
    if (!failed && init == Z_OK) {
      if (Status s = compress(z, *slot); !s) setError(s.error());
    }
    {
      std::lock_guard lock(mu);
      slot->done = true;
    }
    doneCv.notify_all();
  }
  if (init == Z_OK) ::deflateEnd(&z);
}

// The gzip trailer holds the CRC and the length modulo 2^32, little-endian;
// the deflate stream is closed by an empty final block made by zlib.
Status ParallelWriter::State::writeEnd(uLong crc, std::uint64_t total) {
  z_stream z{};
  if (int rc = ::deflateInit2(&z, options.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); rc != Z_OK) {
    return failf("compressing: %s", zlibText(z, rc));
  }
  unsigned char end[64];
  z.next_out = end;
  z.avail_out = sizeof end;
  const int rc = ::deflate(&z, Z_FINISH);
  const std::size_t endLen = sizeof end - z.avail_out;
  ::deflateEnd(&z);
  if (rc != Z_STREAM_END) return fail("compressing: closing the stream");
  unsigned char trailer[8];
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<unsigned char>(crc >> (8 * i));
    trailer[4 + i] = static_cast<unsigned char>(total >> (8 * i));
  }
  KV_TRY(writeAll(end, endLen));
  return writeAll(trailer, sizeof trailer);
}

void ParallelWriter::State::outputLoop() {
  // A reader that went away must come back as EPIPE from write, not as a
  // signal that ends the whole tool; blocking it here touches no other thread.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  // Magic, deflate, no flags, no time stamp, no extra flags, Unix.
  static const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
  if (Status s = writeAll(header, sizeof header); !s) setError(s.error());
  uLong crc = ::crc32(0, nullptr, 0);
  std::uint64_t total = 0;
  for (;;) {
    Slot* slot = nullptr;
    {
      std::unique_lock lock(mu);
      doneCv.wait(lock,
                  [&] { return aborting || (!order.empty() && order.front()->done) || (finishing && order.empty()); });
      if (aborting || order.empty()) break;
      slot = order.front();
    }
    if (!failed) {
      if (Status s = writeAll(slot->out.get(), slot->outLen); !s) setError(s.error());
      crc = ::crc32_combine(crc, slot->crc, static_cast<z_off_t>(slot->inLen));
      total += slot->inLen;
    }
    {
      std::lock_guard lock(mu);
      order.pop_front();
      slot->done = false;
      freeSlots.push_back(slot);
    }
    freeCv.notify_one();
  }
  bool complete = false;
  {
    std::lock_guard lock(mu);
    complete = finishing && !aborting && !failed;
  }
  if (complete) {
    if (Status s = writeEnd(crc, total); !s) setError(s.error());
  }
}

Status ParallelWriter::State::acquire() {
  std::unique_lock lock(mu);
  freeCv.wait(lock, [&] { return !freeSlots.empty() || failed; });
  if (failed) return std::unexpected(*error);
  filling = freeSlots.front();
  freeSlots.pop_front();
  filling->inLen = 0;
  filling->dictLen = tail.size();
  std::memcpy(filling->dict.get(), tail.data(), tail.size());
  return {};
}

void ParallelWriter::State::submit() {
  Slot* slot = std::exchange(filling, nullptr);
  const std::size_t keep = std::min(slot->inLen, kWindow);
  tail.assign(slot->in.get() + slot->inLen - keep, slot->in.get() + slot->inLen);
  {
    std::lock_guard lock(mu);
    work.push_back(slot);
    order.push_back(slot);
  }
  workCv.notify_one();
}

ParallelWriter::ParallelWriter(int fd, WriterOptions options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.fd = fd;
  options.level = std::clamp(options.level, 1, 9);
  options.blockSize = std::max(options.blockSize, kWindow);
  s.threads = options.threads > 0 ? options.threads : usableCpus();
  unsigned slots = options.blocksInFlight;
  if (slots == 0) {
    const auto budget = static_cast<unsigned>(std::max<std::size_t>(2, kBufferBudget / (2 * options.blockSize)));
    slots = std::min(2 * s.threads, budget);
  }
  slots = std::max(slots, 2u);
  // A worker beyond the blocks that can be queued would never get one.
  s.threads = std::min(s.threads, slots);
  s.options = options;

  z_stream probe{};
  std::size_t bound = options.blockSize + options.blockSize / 8 + 1024;
  if (::deflateInit2(&probe, options.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK) {
    bound = ::deflateBound(&probe, static_cast<uLong>(options.blockSize));
    ::deflateEnd(&probe);
  }
  // Buffers are allocated untouched: a short stream costs only the pages it fills.
  s.slots.resize(slots);
  for (Slot& slot : s.slots) {
    slot.in = std::make_unique_for_overwrite<char[]>(options.blockSize);
    slot.dict = std::make_unique_for_overwrite<char[]>(kWindow);
    slot.outCap = bound + kFlushMargin;
    slot.out = std::make_unique_for_overwrite<unsigned char[]>(slot.outCap);
    s.freeSlots.push_back(&slot);
  }
  try {
    s.output = std::thread([&s] { s.outputLoop(); });
    for (unsigned i = 0; i < s.threads; ++i) s.workers.emplace_back([&s] { s.workerLoop(); });
  } catch (const std::system_error& e) {
    s.setError(Error(fmt::format("starting a compression thread: {}", e.what())));
  }
}

ParallelWriter::~ParallelWriter() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (!s.finishing) s.aborting = true;
    s.stopWorkers = true;
  }
  s.doneCv.notify_all();
  s.workCv.notify_all();
  s.freeCv.notify_all();
  if (s.output.joinable()) s.output.join();
  for (auto& t : s.workers) {
    if (t.joinable()) t.join();
  }
}

Status ParallelWriter::Write(std::string_view data) {
  State& s = *state_;
  if (s.failed) return std::unexpected(s.firstError());
  if (s.finished) return fail("the compressed stream is already finished");
  while (!data.empty()) {
    if (!s.filling) KV_TRY(s.acquire());
    Slot& slot = *s.filling;
    const std::size_t n = std::min(data.size(), s.options.blockSize - slot.inLen);
    std::memcpy(slot.in.get() + slot.inLen, data.data(), n);
    slot.inLen += n;
    s.bytesIn += n;
    data.remove_prefix(n);
    if (slot.inLen == s.options.blockSize) s.submit();
  }
  return {};
}

Status ParallelWriter::Finish() {
  State& s = *state_;
  if (s.finished) return fail("the compressed stream is already finished");
  s.finished = true;
  if (s.filling) s.submit();
  {
    std::lock_guard lock(s.mu);
    s.finishing = true;
  }
  s.doneCv.notify_all();
  if (s.output.joinable()) s.output.join();
  {
    std::lock_guard lock(s.mu);
    s.stopWorkers = true;
  }
  s.workCv.notify_all();
  for (auto& t : s.workers) {
    if (t.joinable()) t.join();
  }
  if (s.failed) return std::unexpected(s.firstError());
  return {};
}

std::uint64_t ParallelWriter::BytesIn() const { return state_->bytesIn; }
std::uint64_t ParallelWriter::BytesOut() const { return state_->bytesOut; }
unsigned ParallelWriter::Threads() const { return state_->threads; }

}  // namespace kv::gzip

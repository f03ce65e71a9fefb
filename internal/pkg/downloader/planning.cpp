// The plan of a download (its chunks, from the resume record or a size
// probe) and the jobs of one run.
#include <algorithm>

#include "internal/pkg/downloader/impl.hpp"

namespace kv::downloader {
namespace {

// Tail pieces are never smaller than this: below it a request costs more
// than the parallelism gains.
constexpr std::int64_t kMinPiece = 256 * 1024;

}  // namespace

Status Downloader::Impl::prepare() {
  if (loadProgress()) {
    if (auto* out = settings.output) {
      using ::kv::output::Stream;
      out->Write(Stream::Out,
                 "\n" + out->Paint(Stream::Out, ::kv::output::Colour::Yellow, "Resuming previous download...") + "\n");
    }
    // A part takes its name only once whole, so a whole part counts as
    // fetched whatever the record says: the record may predate it (a run
    // killed between the two), or the part may have gone since.
    for (Chunk& c : chunks) c.Completed = work.regularFileSize(partName(c)) == c.length();
  } else {
    KV_TRY(planFresh());
  }
  // Written before anything is fetched, so that the bytes of a chunk cut off
  // by a kill are taken up by the next run even when no chunk was finished.
  {
    std::lock_guard lock(mu);
    ++version;
  }
  saveProgress();
  return {};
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
// would cut for its sizes, with the part files of this download in this work
// folder.
bool Downloader::Impl::planMatches(const ProgressFile& r) const {
  if (r.totalSize <= 0 || r.chunkSize <= 0) return false;
  const std::int64_t count = (r.totalSize - 1) / r.chunkSize + 1;
  if (static_cast<std::int64_t>(r.chunks.size()) != count) return false;
  for (size_t i = 0; i < r.chunks.size(); ++i) {
    const Chunk& c = r.chunks[i];
    const std::int64_t start = static_cast<std::int64_t>(i) * r.chunkSize;
    const std::int64_t end = std::min(start + r.chunkSize - 1, r.totalSize - 1);
    if (c.Index != static_cast<int>(i) || c.Start != start || c.End != end || c.URL != url ||
        c.TempPath != work.pathOf(partName(c))) {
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
    c.TempPath = work.pathOf(partName(c));
    // A whole part left by an earlier run is reused. The bytes of a chunk cut
    // off are not: without a record, nothing says which range they were of.
    c.Completed = work.regularFileSize(partName(c)) == c.length();
    work.remove(fileOf(c, kPartialSuffix));
    start = c.End + 1;
    chunks.push_back(std::move(c));
  }
  return {};
}

// Chunks are handed out first in, first out. With P chunks to fetch and W
// workers, the last P mod W of them would run on only some of the
// connections while the others sit idle; those are cut into pieces that the
// workers share (see tailPieces), so every connection stays busy to the end.
// A piece is fetched into its chunk's file at its own offset; the chunk
// counts as fetched only when every piece of it has been.
void Downloader::Impl::planJobs() {
  const std::vector<std::int64_t> pieces = tailPieces();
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
    transfers[i].pieced = made > 1;
  }
}

// Pieces per chunk: one, except for the tail chunks, which share `workers`
// pieces in proportion to their lengths (the last chunk is usually shorter),
// none below kMinPiece. A tail chunk with bytes kept from an earlier attempt
// stays whole, as only a chunk fetched in one range can go on from them.
std::vector<std::int64_t> Downloader::Impl::tailPieces() const {
  const size_t workers = static_cast<size_t>(std::max(1, settings.Concurrency));
  std::vector<size_t> pending;
  for (const Chunk& c : chunks) {
    if (!c.Completed) pending.push_back(static_cast<size_t>(c.Index));
  }
  std::vector<std::int64_t> pieces(chunks.size(), 1);
  const size_t tail = pending.size() > workers ? pending.size() % workers : 0;
  std::vector<size_t> last;
  for (auto it = pending.end() - static_cast<std::ptrdiff_t>(tail); it != pending.end(); ++it) {
    if (work.regularFileSize(fileOf(chunks[*it], kPartialSuffix)).value_or(0) == 0) last.push_back(*it);
  }
  if (last.empty()) return pieces;
  const auto budget = static_cast<std::int64_t>(workers - (tail - last.size()));
  std::int64_t bytes = 0;
  for (size_t i : last) bytes += chunks[i].length();
  std::int64_t given = 0;
  for (size_t i : last) {
    pieces[i] = std::max<std::int64_t>(1, chunks[i].length() * budget / bytes);
    given += pieces[i];
  }
  auto pieceLength = [&](size_t i) { return (chunks[i].length() + pieces[i] - 1) / pieces[i]; };
  for (; given < budget; ++given) {
    const size_t widest = *std::max_element(last.begin(), last.end(),
                                            [&](size_t a, size_t b) { return pieceLength(a) < pieceLength(b); });
    ++pieces[widest];
  }
  for (size_t i : last) {
    pieces[i] = std::clamp<std::int64_t>(pieces[i], 1, std::max<std::int64_t>(1, chunks[i].length() / kMinPiece));
  }
  return pieces;
}

}  // namespace kv::downloader

/*
 * Appends log data to one file, moves that file aside under a timestamped name when it would grow
 * too large, and compresses or deletes old backups on a background thread. Write opens the file on
 * first use and rotates before a write that would not fit. Opening and rotating also request a
 * backup pass. The file state is guarded by mu_ and the flags shared with the thread by millMu_;
 * the thread does not take mu_, so a long compression does not hold up Write. The destructor lets
 * a requested pass finish before it returns.
 */
#include "internal/pkg/logger/rotating_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>

namespace kv::logger {
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// Only the length matters: parseBackupTime accepts exactly these 23 characters.
constexpr char kTimeLayoutExample[] = "2006-01-02T15-04-05.000";

// Uses UTC, so names do not jump or repeat when local time shifts. parseBackupTime must read
// exactly this form, or backups would no longer be found.
std::string formatBackupTime(Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
  return fmt::format("{}.{:03d}", buf, static_cast<int>(ms % 1000));
}

std::optional<Clock::time_point> parseBackupTime(std::string_view s) {
  if (s.size() != sizeof(kTimeLayoutExample) - 1) return std::nullopt;
  std::tm tm{};
  int ms = 0;
  // All seven numbers must be read, the milliseconds included; otherwise the name is not one of
  // our backups.
  if (std::sscanf(std::string(s).c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7) {
    return std::nullopt;
  }
  // tm counts years from 1900 and months from 0, so 2025-05 becomes 125 and 4.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // The UTC counterpart of gmtime_r; mktime would shift the result by the local offset.
  std::time_t secs = timegm(&tm);
  return Clock::from_time_t(secs) + std::chrono::milliseconds(ms);
}

// One rotation, whichever forms of it are on disk. Both paths are set when a plain file and its
// .gz exist together.
struct Backup {
  Clock::time_point time;
  fs::path plain;       // uncompressed form, when present
  fs::path compressed;  // .gz form, when present
};

// Replaces src with a compressed copy. On failure src is left in place, so a later pass can try
// again.
Status gzipFile(const fs::path& src, const fs::path& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(errnoError("failed to open log file"));
  struct stat st {};
  ::fstat(in, &st);
  // The data goes to a temporary name first, so a file ending in .gz is a finished one. The .tmp
  // ending also keeps runBackupPass from taking a partial file for a backup.
  std::string tmp = dst.string() + ".tmp";
  // Takes over the log's permission bits, so the copy is not open to more users than the log was.
  int outFd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
  if (outFd < 0) {
    ::close(in);
    return std::unexpected(errnoError("failed to open compressed log file"));
  }
  // From here on gz owns outFd and gzclose closes it; only when this call fails must it be closed
  // by hand.
  gzFile gz = gzdopen(outFd, "wb");
  if (!gz) {
    ::close(in);
    ::close(outFd);
    ::unlink(tmp.c_str());
    return fail("failed to start compression");
  }
  char buf[1 << 16];
  bool ok = true;
  for (;;) {
    ssize_t r = ::read(in, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ok = false;
      break;
    }
    if (r == 0) break;
    if (gzwrite(gz, buf, static_cast<unsigned>(r)) != r) {
      ok = false;
      break;
    }
  }
  ::close(in);
  // Called after a failed read or write as well, to free gz. The last compressed data is written
  // here, so a full disk may show only now.
  if (gzclose(gz) != Z_OK) ok = false;
  // The rename comes before src is deleted, so at each moment at least one complete copy exists.
  if (!ok || ::rename(tmp.c_str(), dst.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return fail("failed to compress log file " + src.string());
  }
  ::unlink(src.c_str());
  return {};
}

}  // namespace

// "logs/kv.log" becomes "logs/kv-2025-05-06T15-27-43.123.log". The backup stays in the same
// folder, where runBackupPass looks for it.
std::string BackupName(const std::string& path, Clock::time_point t) {
  fs::path p(path);
  std::string stem = p.stem().string();
  std::string ext = p.extension().string();
  return (p.parent_path() / (stem + "-" + formatBackupTime(t) + ext)).string();
}

RotatingWriter::RotatingWriter(RotationSettings settings) : settings_(std::move(settings)) {}

RotatingWriter::~RotatingWriter() {
  {
    // Setting the flag under the lock keeps the thread from missing it between its check and its
    // wait.
    std::lock_guard lock(millMu_);
    stopping_ = true;
  }
  millCv_.notify_all();
  // The thread exists only once a file has been opened or tried; without a write there is nothing
  // to join.
  if (mill_.joinable()) mill_.join();
  if (fd_ >= 0) ::close(fd_);
}

Status RotatingWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  const long long len = static_cast<long long>(data.size());
  // Data larger than the limit would not fit an empty file either, so rotating could not help.
  if (len > settings_.maxSize) {
    return failf("write length %d exceeds maximum file size %d", len, settings_.maxSize);
  }
  if (fd_ < 0) {
    KV_TRY(openExistingOrNew(data.size()));
  } else if (size_ + len > settings_.maxSize) {
    KV_TRY(rotate());
  }
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd_, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error(errnoText(errno)));
    }
    off += static_cast<size_t>(w);
    // Counted after each partial write, so size_ still matches the file if a later piece fails.
    size_ += w;
  }
  return {};
}

Status RotatingWriter::openExistingOrNew(size_t incoming) {
  // Requested on opening too, so backups left by an earlier run are handled without waiting for a
  // rotation.
  scheduleBackupPass();
  struct stat st {};
  if (::stat(settings_.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return openNew();
    return failf("error getting log file info: %s", errnoText(errno));
  }
  // The size comes from disk, as the file may stem from an earlier run. Here reaching the limit
  // exactly already rotates.
  if (st.st_size + static_cast<long long>(incoming) >= settings_.maxSize) return rotate();
  int fd = ::open(settings_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return openNew();  // unreadable: start afresh
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

// Expects no open descriptor, as fd_ is simply overwritten. A file already at the path is renamed
// to a backup, not truncated.
Status RotatingWriter::openNew() {
  fs::path p(settings_.path);
  std::string dir = p.parent_path().empty() ? "." : p.parent_path().string();
  std::error_code ec;
  const bool created = fs::create_directories(dir, ec);
  if (ec) return failf("can't make directories for new logfile: %s", ec.message());
  // Only a folder we made gets our mode; an operator's own keeps theirs.
  if (created) ::chmod(dir.c_str(), 0744);
  // A new log inherits the mode of the one it replaces. The fchmod after the open is needed
  // because the umask may have narrowed that mode.
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(settings_.path.c_str(), &st) == 0) {
    mode = st.st_mode & 0777;
    std::string backup = BackupName(settings_.path, Clock::now());
    if (::rename(settings_.path.c_str(), backup.c_str()) != 0) {
      return failf("can't rename log file: %s", errnoText(errno));
    }
  }
  int fd = ::open(settings_.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return failf("can't open new logfile: %s", errnoText(errno));
  ::fchmod(fd, mode);
  fd_ = fd;
  size_ = 0;
  return {};
}

Status RotatingWriter::rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    // If openNew fails, the next Write sees no open file and starts again from openExistingOrNew.
    fd_ = -1;
  }
  KV_TRY(openNew());
  // Comes after openNew so that the pass finds the backup just made.
  scheduleBackupPass();
  return {};
}

// Requests are merged: however many arrive during a running pass, one more pass follows. The
// thread is started by the first request.
void RotatingWriter::scheduleBackupPass() {
  std::lock_guard lock(millMu_);
  millPending_ = true;
  if (!mill_.joinable()) mill_ = std::thread([this] { backupLoop(); });
  millCv_.notify_all();
}

void RotatingWriter::WaitForBackupPass() {
  std::unique_lock lock(millMu_);
  // Both flags count: pending is cleared when the pass starts, and busy covers the time until it
  // ends.
  millCv_.wait(lock, [this] { return !millPending_ && !millBusy_; });
}

void RotatingWriter::backupLoop() {
  std::unique_lock lock(millMu_);
  for (;;) {
    millCv_.wait(lock, [this] { return millPending_ || stopping_; });
    // A pass still pending is run before the thread stops.
    if (!millPending_ && stopping_) return;
    // Cleared before the pass and not after it, so a request made meanwhile is not lost.
    millPending_ = false;
    millBusy_ = true;
    // Released during the slow work; otherwise scheduleBackupPass, and with it Write, would wait
    // for the compression.
    lock.unlock();
    runBackupPass();
    lock.lock();
    millBusy_ = false;
    millCv_.notify_all();
  }
}

void RotatingWriter::runBackupPass() {
  fs::path p(settings_.path);
  fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  const std::string prefix = p.stem().string() + "-";
  const std::string ext = p.extension().string();
  std::vector<Backup> backups;
  std::error_code ec;
  // On the very first run the folder may not exist yet; ec then leaves the loop without entries.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file()) continue;
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    bool gz = name.size() > ext.size() + 3 && name.ends_with(ext + ".gz");
    bool plain = !gz && name.ends_with(ext);
    if (!gz && !plain) continue;
    // For "kv-2025-05-06T15-27-43.123.log.gz" this is 33 - 4 - 3 = 26, and the 23 characters after
    // "kv-" are the time.
    size_t end = name.size() - ext.size() - (gz ? 3 : 0);
    auto t = parseBackupTime(std::string_view(name).substr(prefix.size(), end - prefix.size()));
    if (!t) continue;
    // Both forms of one rotation share an entry, so they count once towards maxBackups.
    auto it = std::find_if(backups.begin(), backups.end(), [&](const Backup& b) { return b.time == *t; });
    if (it == backups.end()) {
      backups.push_back({*t, {}, {}});
      it = backups.end() - 1;
    }
    (gz ? it->compressed : it->plain) = entry.path();
  }
  // Newest first, so the index tells how many newer backups there are.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });
  const auto cutoff = Clock::now() - settings_.maxAge;
  for (size_t i = 0; i < backups.size(); ++i) {
    const Backup& b = backups[i];
    // With maxBackups 10 the indexes 0 to 9 stay, unless they are older than maxAge; with 0 every
    // backup goes.
    bool remove = static_cast<int>(i) >= settings_.maxBackups || b.time < cutoff;
    if (remove) {
      if (!b.plain.empty()) fs::remove(b.plain, ec);
      if (!b.compressed.empty()) fs::remove(b.compressed, ec);
      continue;
    }
    if (!b.plain.empty()) {
      if (!b.compressed.empty()) {
        // The .gz is complete, since gzipFile gives it that name last; both remain when a run
        // ended between its rename and its delete.
        fs::remove(b.plain, ec);  // an earlier pass compressed it already
      } else {
        (void)gzipFile(b.plain, b.plain.string() + ".gz");
      }
    }
  }
}

}  // namespace kv::logger

// A log file that rotates by size into time-stamped backups, keeps at most a
// number of them for at most an age, and gzips them in the background.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/pkg/errors/errors.hpp"

namespace kv::logger {

struct RotationSettings {
  std::string path;  // e.g. logs/korvanta.log
  long long maxSize = 10LL * 1024 * 1024;
  int maxBackups = 10;
  std::chrono::hours maxAge{24};
};

class RotatingWriter {
 public:
  explicit RotatingWriter(RotationSettings settings);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Writes all of data or fails; the file opens on the first write.
  [[nodiscard]] Status Write(std::string_view data);

  // Waits for a pending backup pass (tests, and orderly exit).
  void WaitForBackupPass();

 private:
  Status openExistingOrNew(size_t incoming);
  Status openNew();
  Status rotate();
  void scheduleBackupPass();
  void backupLoop();
  void runBackupPass();

  RotationSettings settings_;
  std::mutex mu_;
  int fd_ = -1;
  long long size_ = 0;

  std::mutex millMu_;
  std::condition_variable millCv_;
  bool millPending_ = false;
  bool millBusy_ = false;
  bool stopping_ = false;
  std::thread mill_;
};

// "<name>-2025-05-06T09-27-43.123.log" for logs/<name>.log at the given time (UTC).
std::string BackupName(const std::string& path, std::chrono::system_clock::time_point t);

}  // namespace kv::logger

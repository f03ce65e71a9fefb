// Keeps the host record while a command changes the host: before a step,
// what is already there is noted (and any file the step may replace is kept
// beside it as <path>.korvanta-orig); after it, what the step made is
// recorded with the digest of what it wrote. The record is saved at both
// points, so a run killed anywhere leaves a record that still tells what
// existed before: a re-run never mistakes the tool's own files for the
// operator's.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/record/record.hpp"
#include "internal/service/footprint.hpp"

namespace kv::service {

inline constexpr const char* kOriginalSuffix = ".korvanta-orig";

class ChangeRecorder {
 public:
  explicit ChangeRecorder(std::string path);

  // Reads the record there; a damaged one is an error naming it.
  [[nodiscard]] Status Open();

  [[nodiscard]] Status Claim(const Footprint& footprint);
  [[nodiscard]] Status Settle(const Footprint& footprint);

  // The programs now in place with their versions ("" when unknown).
  [[nodiscard]] Status SetPrograms(const std::vector<record::Program>& programs);
  [[nodiscard]] Status SetBundle(const std::string& bundle);
  // The version of one program, which the rest of the install leaves alone.
  [[nodiscard]] Status SetProgramVersion(const std::string& name, const std::string& version);
  [[nodiscard]] Status AddPackages(const std::vector<std::string>& packages);
  // The units whose files the tool wrote, of those named.
  [[nodiscard]] Status SetUnits(const std::vector<std::string>& names);
  [[nodiscard]] Status SetCronLine(const std::string& line);

  const record::HostRecord& current() const { return record_; }

 private:
  void claimFolder(const std::string& path, const std::string& role);
  [[nodiscard]] Status claimFile(const std::string& path);
  void settleFile(const std::string& path);
  [[nodiscard]] Status save();

  std::string path_;
  record::HostRecord record_;
  std::optional<bool> profileHadBlock_;
};

// The path written the one way the record keeps it: absolute, no "." or "..",
// no repeated or trailing slash.
std::string NormalPath(const std::string& path);

// Whether /etc/profile carries the tool's export block.
bool ProfileHasBlock(const std::string& profile);

// The digest the record keeps for what is at path: the content's SHA-256,
// or for a symbolic link that of its target text; "" when nothing is there.
std::string DigestOf(const std::string& path);

// A regular file's device, inode, size and change times, "" for anything
// else or for a file changed within kStampSettle of now.
inline constexpr std::chrono::seconds kStampSettle{2};
std::string StampOf(const std::string& path, std::chrono::system_clock::time_point now);

// known's digest while the file at path still has known's stamp; else read.
std::string KnownDigestOf(const std::string& path, const record::FileEntry* known);

}  // namespace kv::service

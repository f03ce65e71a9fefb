// The resume record of a download: a JSON object that names the download and
// lists its chunks, written once the plan is made and again after every
// fetched chunk.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/downloader/downloader.hpp"
#include "internal/pkg/errors/errors.hpp"

namespace kv::downloader {

using TimePoint = std::chrono::system_clock::time_point;

struct ProgressFile {
  std::string url;
  std::string targetPath;
  std::int64_t totalSize = 0;
  std::int64_t chunkSize = 0;
  std::vector<Chunk> chunks;
  TimePoint startTime;
  TimePoint lastUpdate;
  std::string expectedHash;  // left out of the text when empty
};

// Two-space indentation, keys in a fixed order, no trailing newline.
std::string encodeRecord(const ProgressFile& record);
// Fails on text that is not a well-formed record; does not check the plan.
[[nodiscard]] Result<ProgressFile> decodeRecord(std::string_view text);

// RFC 3339 in local time with up to nine fractional digits (trailing zeros
// dropped), "Z" for a zero offset: 2026-12-15T11:55:38.5123+01:00.
std::string formatRFC3339(TimePoint t);
[[nodiscard]] Result<TimePoint> parseRFC3339(std::string_view text);

// Lower-case hexadecimal MD5 of the bytes given.
std::string md5Hex(std::string_view data);

// md5(url followed by targetPath): every file one download keeps in the
// work folder is named after it, so downloads of other URLs, or to other
// folders, never take each other's files.
std::string downloadKey(std::string_view url, std::string_view targetPath);
// "<key>.progress"
std::string recordFileName(std::string_view url, std::string_view targetPath);
// "<key>.part<index>"
std::string partFileName(std::string_view url, std::string_view targetPath, int index);
// The last element of a path, trailing slashes ignored ("." for "").
std::string baseName(std::string_view path);

}  // namespace kv::downloader

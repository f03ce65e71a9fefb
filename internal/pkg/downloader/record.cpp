/*
 * Turns a download's resume record into JSON text and back, and derives the names of the files
 * kept for that download. Encoding fills an ordered object, so the keys come out in the order they
 * are set. Decoding checks the presence and type of a field before reading it and returns at the
 * first one that fails, so the caller gets either a complete record or an error. Times go through
 * the RFC 3339 pair below, and the file names all start from one MD5 key. No state is shared
 * between calls.
 */
#include "internal/pkg/downloader/record.hpp"

#include <cctype>
#include <ctime>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/pkg/utils/digest.hpp"

namespace kv::downloader {
namespace {

using json = nlohmann::ordered_json;

// These capitalised keys must match the ones decodeChunk looks up; changing a spelling on one side
// makes records already on disk unreadable.
json encodeChunk(const Chunk& c) {
  json j;
  j["URL"] = c.URL;
  j["Start"] = c.Start;
  j["End"] = c.End;
  j["Index"] = c.Index;
  j["TempPath"] = c.TempPath;
  j["Completed"] = c.Completed;
  return j;
}

// Reads numbers only when they are integers that fit: a record with "1e3"
// or 1.5 as an offset is not ours.
template <class T>
Result<T> integerField(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return failf("record field %s is not an integer", key);
  return it->get<T>();
}

Result<std::string> stringField(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return failf("record field %s is not a string", key);
  return it->get<std::string>();
}

// Only shape is checked: a chunk whose End lies before its Start still decodes, and judging that
// is left to the caller.
Result<Chunk> decodeChunk(const json& j) {
  if (!j.is_object()) return fail("record chunk is not an object");
  Chunk c;
  KV_ASSIGN_OR_RETURN(c.URL, stringField(j, "URL"));
  KV_ASSIGN_OR_RETURN(c.Start, integerField<std::int64_t>(j, "Start"));
  KV_ASSIGN_OR_RETURN(c.End, integerField<std::int64_t>(j, "End"));
  KV_ASSIGN_OR_RETURN(c.Index, integerField<int>(j, "Index"));
  KV_ASSIGN_OR_RETURN(c.TempPath, stringField(j, "TempPath"));
  auto done = j.find("Completed");
  if (done == j.end() || !done->is_boolean()) return fail("record field Completed is not a boolean");
  c.Completed = done->get<bool>();
  return c;
}

// Empty text counts as no digits, so a missing field is not read as 0. The cast matters because
// isdigit is undefined for negative char values.
bool digits(std::string_view s) {
  for (char ch : s) {
    if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
  }
  return !s.empty();
}

// Has no checks of its own: callers pass two or four characters that digits() has accepted, so the
// result is at most 9999.
int number(std::string_view s) {
  int v = 0;
  for (char ch : s) v = v * 10 + (ch - '0');
  return v;
}

}  // namespace

std::string encodeRecord(const ProgressFile& r) {
  json j;
  j["url"] = r.url;
  j["target_path"] = r.targetPath;
  j["total_size"] = r.totalSize;
  j["chunk_size"] = r.chunkSize;
  // Set before the loop so that a record without chunks is written with an empty list;
  // decodeRecord rejects one where the key is absent.
  j["chunks"] = json::array();
  for (const Chunk& c : r.chunks) j["chunks"].push_back(encodeChunk(c));
  j["start_time"] = formatRFC3339(r.startTime);
  j["last_update"] = formatRFC3339(r.lastUpdate);
  if (!r.expectedHash.empty()) j["expected_hash"] = r.expectedHash;
  return j.dump(2);
}

Result<ProgressFile> decodeRecord(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value, which the next line turns into
  // an ordinary error.
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return fail("record is not a JSON object");
  ProgressFile r;
  KV_ASSIGN_OR_RETURN(r.url, stringField(j, "url"));
  KV_ASSIGN_OR_RETURN(r.targetPath, stringField(j, "target_path"));
  KV_ASSIGN_OR_RETURN(r.totalSize, integerField<std::int64_t>(j, "total_size"));
  KV_ASSIGN_OR_RETURN(r.chunkSize, integerField<std::int64_t>(j, "chunk_size"));
  auto chunks = j.find("chunks");
  if (chunks == j.end() || !chunks->is_array()) return fail("record field chunks is not a list");
  // One bad chunk fails the whole record. List order is kept, which matters because the workers
  // look chunks up by position.
  for (const json& c : *chunks) {
    KV_ASSIGN_OR_RETURN(Chunk chunk, decodeChunk(c));
    r.chunks.push_back(std::move(chunk));
  }
  KV_ASSIGN_OR_RETURN(std::string start, stringField(j, "start_time"));
  KV_ASSIGN_OR_RETURN(r.startTime, parseRFC3339(start));
  KV_ASSIGN_OR_RETURN(std::string last, stringField(j, "last_update"));
  KV_ASSIGN_OR_RETURN(r.lastUpdate, parseRFC3339(last));
  // An absent key leaves the hash empty, but a key that is present with another type, such as
  // null, is an error.
  if (j.contains("expected_hash")) {
    KV_ASSIGN_OR_RETURN(r.expectedHash, stringField(j, "expected_hash"));
  }
  return r;
}

std::string formatRFC3339(TimePoint t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division truncates towards zero, so times before 1970 give a negative remainder. Half a second
  // before the epoch starts as 0 s and -500000000 ns and becomes -1 s and 500000000 ns.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Padding to nine digits comes before the zeros are dropped, so 5000000 ns becomes "005000000"
  // and then ".005". The test for zero also guarantees a digit on which the trimming stops.
  if (frac != 0) {
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (tm.tm_gmtoff == 0) return out + "Z";
  // The sign is split off first, as division would otherwise give two negative parts: -19800
  // prints as "-05:30".
  const long off = tm.tm_gmtoff;
  const long a = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
}

// Reads the date and time from fixed columns, then the tail: an optional fraction and a mandatory
// zone. Nineteen characters plus at least one for the zone make the minimum of 20, and that length
// test comes first so that the indexing stays in range.
Result<TimePoint> parseRFC3339(std::string_view s) {
  auto bad = [&] { return failf("invalid time \"%s\"", std::string(s)); };
  // 2006-01-02T15:04:05
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return bad();
  }
  const std::string_view fields[] = {s.substr(0, 4),  s.substr(5, 2),  s.substr(8, 2),
                                     s.substr(11, 2), s.substr(14, 2), s.substr(17, 2)};
  for (auto f : fields) {
    if (!digits(f)) return bad();
  }
  std::tm tm{};
  tm.tm_year = number(fields[0]) - 1900;
  tm.tm_mon = number(fields[1]) - 1;
  tm.tm_mday = number(fields[2]);
  tm.tm_hour = number(fields[3]);
  tm.tm_min = number(fields[4]);
  tm.tm_sec = number(fields[5]);
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return bad();
  }
  std::string_view rest = s.substr(19);
  std::int64_t nanos = 0;
  if (!rest.empty() && rest[0] == '.') {
    size_t n = 1;
    while (n < rest.size() && std::isdigit(static_cast<unsigned char>(rest[n]))) ++n;
    std::string_view frac = rest.substr(1, n - 1);
    if (frac.empty() || frac.size() > 9) return bad();
    // Missing digits count as zeros, so "5123" becomes 512300000.
    for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < frac.size() ? frac[i] - '0' : 0);
    rest = rest.substr(n);
  }
  long offset = 0;
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' && digits(rest.substr(1, 2)) &&
             digits(rest.substr(4, 2))) {
    offset = number(rest.substr(1, 2)) * 3600L + number(rest.substr(4, 2)) * 60L;
    // Negates hours and minutes together: "-05:30" is -19800 seconds.
    if (rest[0] == '-') offset = -offset;
  } else {
    return bad();
  }
  // timegm reads the fields as UTC, whatever the machine's zone. The offset is then subtracted
  // because local time is UTC plus offset: 11:55:38+01:00 is 10:55:38 UTC.
  const std::time_t utc = timegm(&tm) - offset;
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(utc) + std::chrono::nanoseconds(nanos)));
}

std::string md5Hex(std::string_view data) { return utils::DigestHex(utils::DigestKind::Md5, data); }

// The bytes are hashed as given, so "/tmp/a" and "/tmp//a" have different keys. Changing what goes
// in here would leave the files of earlier runs unfound.
std::string downloadKey(std::string_view url, std::string_view targetPath) {
  std::string joined(url);
  joined += targetPath;
  return md5Hex(joined);
}

std::string recordFileName(std::string_view url, std::string_view targetPath) {
  return downloadKey(url, targetPath) + ".progress";
}

// Stripping stops at one character, so "///" ends as "/" while "a/b//" becomes "a/b" and gives
// "b".
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The index is not padded, so sorting by name is not chunk order: part10 comes before part2.
std::string partFileName(std::string_view url, std::string_view targetPath, int index) {
  return fmt::format("{}.part{}", downloadKey(url, targetPath), index);
}

}  // namespace kv::downloader

#include "internal/pkg/audit/audit.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>

#include "internal/pkg/audit/audit_lines.hpp"
#include "internal/pkg/utils/digest.hpp"
#include "internal/pkg/utils/fd.hpp"
#include "internal/pkg/utils/redact.hpp"

namespace kv::audit {
namespace {

namespace fs = std::filesystem;

using utils::Fd;

// The tool numbers its rotated files from 1 up; a name with more digits
// than it would ever reach (or a leading zero) is someone else's, such as a
// dated copy, and is never counted or walked to.
constexpr std::size_t kMaxRotationDigits = 6;

std::optional<std::uint32_t> rotationNumber(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = name.substr(prefix.size());
  if (rest.empty() || rest.size() > kMaxRotationDigits || rest.front() == '0') return std::nullopt;
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return n;
}

// The numbers of the rotated files there are, in order, found by listing
// the folder.
std::vector<std::uint32_t> rotations(const std::string& path) {
  std::vector<std::uint32_t> numbers;
  const fs::path p(path);
  const std::string prefix = p.filename().string() + ".";
  std::error_code ec;
  for (fs::directory_iterator it(p.parent_path(), ec), end; !ec && it != end; it.increment(ec))
    if (auto n = rotationNumber(it->path().filename().string(), prefix)) numbers.push_back(*n);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// The file's last line, and whether the file ends without a line feed (a
// write cut short). Only the end is read: a last line longer than any the
// tool writes gives "" (it is no audit line, and Verify says so).
struct Tail {
  std::string last;
  bool unended = false;
};

Result<Tail> tailOf(int fd) {
  Tail tail;
  std::uint64_t budget = kMaxLineBytes + 2;
  bool cut = false;
  KV_TRY(EachLineBackward(fd, budget, cut, [&](const RawLine& line) {
    tail.last = line.overlong ? "" : std::string(line.text);
    tail.unended = line.unended;
    return false;
  }));
  if (cut) tail.unended = true;  // only a line with no line feed is that long
  return tail;
}

// Opens the log locked, following a rotation made by another writer between
// our open and our lock.
Result<int> openLocked(const std::string& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) return std::unexpected(errnoError("open " + path));
    if (::flock(fd, LOCK_EX) != 0) {
      ::close(fd);
      return std::unexpected(errnoError("lock " + path));
    }
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino) return fd;
    ::close(fd);
  }
}

Status writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(errnoError("write"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Renames the full file to the next number; the next writer finds the path
// gone from under its lock and opens the new one.
Status rotate(const std::string& path) {
  const auto numbers = rotations(path);
  const std::uint32_t next = numbers.empty() ? 1 : numbers.back() + 1;
  if (std::to_string(next).size() > kMaxRotationDigits) return {};  // keeps writing the one file
  if (::rename(path.c_str(), (path + "." + std::to_string(next)).c_str()) != 0)
    return std::unexpected(errnoError("rotate " + path));
  return {};
}

Result<Appended> writeLine(int fd, const std::string& path, Line& line, const Tail& tail) {
  const std::string prev = tail.last.empty() ? "" : utils::Sha256Digest(tail.last);
  line["prev"] = prev;
  const std::string text = line.dump();
  // A line cut short by a crash is ended first, so this one stands alone.
  KV_TRY(writeAll(fd, (tail.unended ? "\n" : "") + text + "\n"));
  if (::fsync(fd) != 0) return std::unexpected(errnoError("sync " + path));
  return Appended{utils::Sha256Digest(text), prev};
}

}  // namespace

Result<Appended> Append(const std::string& path, Line line, std::size_t rotateBytes) {
  const fs::path dir = fs::path(path).parent_path();
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return failf("create %s: %s", dir.string(), ec.message());
    ::chmod(dir.c_str(), 0750);
  }
  KV_ASSIGN_OR_RETURN(int raw, openLocked(path));
  Fd fd(raw);
  KV_ASSIGN_OR_RETURN(Tail tail, tailOf(fd.get()));
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && static_cast<std::size_t>(st.st_size) >= rotateBytes) {
    KV_TRY(rotate(path));
    KV_ASSIGN_OR_RETURN(int fresh, openLocked(path));
    Fd next(fresh);
    // The chain runs on from the rotated file's last line.
    struct stat now {};
    if (::fstat(next.get(), &now) == 0 && now.st_ino != st.st_ino) tail.unended = false;
    return writeLine(next.get(), path, line, tail);
  }
  return writeLine(fd.get(), path, line, tail);
}

std::vector<std::string> Files(const std::string& path) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto n : rotations(path)) files.push_back(path + "." + std::to_string(n));
  if (fs::exists(path, ec)) files.push_back(path);
  return files;
}

namespace {

Result<Fd> openToRead(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errnoError("cannot read " + file));
  return Fd(fd);
}

// Every line of every file of the log in order, until `take` says stop by
// returning what broke.
using LineVisitor = std::function<std::optional<Broken>(const std::string& file, std::uint64_t n, const RawLine& raw)>;
Result<std::optional<Broken>> walk(const std::string& path, const LineVisitor& take) {
  std::optional<Broken> stop;
  for (const auto& file : Files(path)) {
    KV_ASSIGN_OR_RETURN(Fd fd, openToRead(file));
    std::uint64_t n = 0;
    KV_TRY(EachLineForward(fd.get(), [&](const RawLine& raw) {
      stop = take(file, ++n, raw);
      return !stop;
    }));
    if (stop) return stop;
  }
  return stop;
}

std::string shownText(const RawLine& raw) {
  if (raw.overlong) return fmt::format("(a line of more than {} bytes)", kMaxLineBytes);
  return std::string(raw.text.substr(0, 400));
}

}  // namespace

Result<std::uint64_t> CountLines(const std::string& path) {
  std::uint64_t lines = 0;
  KV_TRY(walk(path, [&](const std::string&, std::uint64_t, const RawLine&) {
    ++lines;
    return std::optional<Broken>{};
  }));
  return lines;
}

Result<std::optional<Broken>> Verify(const std::string& path, const std::optional<Head>& head) {
  std::string previous;
  std::uint64_t total = 0;
  bool headSeen = false;
  std::string lastFile = path;
  auto broken = walk(path, [&](const std::string& file, std::uint64_t n, const RawLine& raw) {
    lastFile = file;
    ++total;
    const Line j = raw.overlong ? Line() : Line::parse(raw.text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("prev") || !j["prev"].is_string()) {
      // A crash while a line was written leaves the start of one.
      const bool cut = raw.unended || (!raw.overlong && raw.text.starts_with('{') && !raw.text.ends_with('}'));
      const char* why = cut ? "a line cut short (the tool stopped while writing it?)" : "not an audit line";
      return std::optional<Broken>(Broken{file, n, raw.offset, why, shownText(raw)});
    }
    if (j["prev"].get<std::string>() != previous) {
      const char* why = previous.empty() ? "the first line names a line before it: lines were removed"
                                         : "the line before it was removed or changed";
      return std::optional<Broken>(Broken{file, n, raw.offset, why, shownText(raw)});
    }
    previous = utils::Sha256Digest(raw.text);
    headSeen = headSeen || (head && previous == head->sha256);
    return std::optional<Broken>{};
  });
  if (!broken || *broken || !head) return broken;
  if (!headSeen || total < head->lines)
    return std::optional<Broken>(
        Broken{lastFile, total, 0,
               fmt::format("the log ends before the last line korvanta wrote (it holds {} lines, the host record "
                           "counted {}): lines were removed from its end",
                           total, head->lines),
               ""});
  return broken;
}

std::string RedactCommandLine(const std::vector<std::string>& args) {
  std::string out;
  bool hideNext = false;
  for (const std::string& arg : args) {
    std::string word = utils::RedactURLCredentials(arg);
    if (hideNext) {
      word = "***";
      hideNext = false;
    } else if (const auto eq = word.find('='); eq != std::string::npos) {
      if (utils::NamesSecret(std::string_view(word).substr(0, eq))) word = word.substr(0, eq + 1) + "***";
    } else if (word.rfind("-", 0) == 0 && utils::NamesSecret(word)) {
      hideNext = true;
    }
    out += (out.empty() ? "" : " ") + word;
  }
  return out;
}

std::optional<std::string> WriteProblem(const std::string& path) {
  fs::path probe = path;
  std::error_code ec;
  if (!fs::exists(probe, ec)) probe = fs::path(path).parent_path();
  while (!probe.empty() && !fs::exists(probe, ec)) probe = probe.parent_path();
  if (probe.empty()) return "no folder to write it in";
  if (::access(probe.c_str(), W_OK) != 0) return fmt::format("{} is not writable: {}", probe.string(), errnoText(errno));
  struct statvfs v {};
  if (::statvfs(probe.c_str(), &v) == 0 && (v.f_flag & ST_RDONLY)) return probe.string() + " is on a read-only file system";
  if (::statvfs(probe.c_str(), &v) == 0 && v.f_bavail == 0) return "no space left on the file system of " + probe.string();
  return std::nullopt;
}

std::string textOf(const Line& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

std::vector<Operation> PairOperations(const std::vector<Line>& lines) {
  std::vector<Operation> ops;
  std::map<std::string, std::size_t> byId;
  for (const auto& line : lines) {
    const std::string id = textOf(line, "op");
    if (textOf(line, "phase") == "start") {
      byId[id] = ops.size();
      ops.push_back({line, nullptr});
    } else if (auto it = byId.find(id); it != byId.end()) {
      ops[it->second].end = line;
    }
  }
  return ops;
}

namespace {

// What reading from the end gathers: ends wait for their start, which comes
// later (further up the file); an end whose start is never found is dropped.
struct RecentReader {
  std::size_t count;
  const std::function<Take(const Operation&)>& want;
  Recent recent;
  std::map<std::string, Line> ends;
  bool stopped = false;

  // False once enough is gathered or `want` said stop.
  bool add(const std::string& file, const RawLine& raw) {
    if (raw.text.empty() && !raw.overlong) return true;
    Line j = raw.overlong ? Line() : Line::parse(raw.text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || textOf(j, "op").empty()) {
      recent.damaged.push_back({file, 0, raw.offset, "not an audit line", std::string(raw.text.substr(0, 400))});
      return true;
    }
    const std::string id = textOf(j, "op");
    if (textOf(j, "phase") != "start") {
      // Only as many waiting ends as could still be taken are kept.
      if (ends.size() < count + 64) ends.emplace(id, std::move(j));
      return true;
    }
    Operation op{std::move(j), nullptr};
    if (auto it = ends.find(id); it != ends.end()) {
      op.end = std::move(it->second);
      ends.erase(it);
    }
    const Take take = want ? want(op) : Take::Yes;
    if (take == Take::Stop) return !(stopped = true);
    if (take == Take::Yes) recent.operations.push_back(std::move(op));
    stopped = recent.operations.size() >= count;
    return !stopped;
  }
};

}  // namespace

Result<Recent> ReadRecent(const std::string& path, std::size_t count, const std::function<Take(const Operation&)>& want,
                          std::uint64_t budget) {
  RecentReader reader{count, want, {}, {}};
  if (count == 0) return reader.recent;
  const auto files = Files(path);
  for (auto file = files.rbegin(); file != files.rend() && !reader.stopped; ++file) {
    KV_ASSIGN_OR_RETURN(Fd fd, openToRead(*file));
    bool cut = false;
    KV_TRY(EachLineBackward(fd.get(), budget, cut, [&](const RawLine& raw) { return reader.add(*file, raw); }));
    if (cut) {
      reader.recent.cut = true;
      break;
    }
  }
  std::reverse(reader.recent.operations.begin(), reader.recent.operations.end());
  return std::move(reader.recent);
}

Line OperationJSON(const Operation& op) {
  Line j;
  j["id"] = textOf(op.start, "op");
  j["time"] = textOf(op.start, "time");
  j["actor"] = op.start.value("actor", Line::object());
  j["host"] = textOf(op.start, "host");
  j["command"] = textOf(op.start, "command");
  j["result"] = op.end.is_null() ? "unfinished" : textOf(op.end, "result");
  if (!op.end.is_null()) {
    for (const char* key : {"error", "signal", "exit", "duration_ms", "changes", "artifacts"})
      if (op.end.contains(key)) j[key] = op.end[key];
  }
  return j;
}

}  // namespace kv::audit

#include "internal/pkg/audit/audit.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "internal/pkg/utils/digest.hpp"
#include "internal/pkg/utils/fd.hpp"

namespace kv::audit {
namespace {

namespace fs = std::filesystem;

using utils::Fd;

// The last line of the open file (without its line feed), "" when empty.
Result<std::string> lastLine(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errnoError("stat"));
  const off_t size = st.st_size;
  for (off_t span = 4096;; span *= 2) {
    const off_t from = std::max<off_t>(0, size - span);
    std::string buf(static_cast<std::size_t>(size - from), '\0');
    if (::pread(fd, buf.data(), buf.size(), from) != static_cast<ssize_t>(buf.size()))
      return std::unexpected(errnoError("read"));
    if (!buf.empty() && buf.back() == '\n') buf.pop_back();
    const auto nl = buf.rfind('\n');
    if (nl != std::string::npos) return buf.substr(nl + 1);
    if (from == 0) return buf;
  }
}

// The newest rotated file's number (0 when none).
int newestRotation(const std::string& path) {
  int newest = 0;
  const fs::path p(path);
  std::error_code ec;
  for (fs::directory_iterator it(p.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string prefix = p.filename().string() + ".";
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    if (!rest.empty() && std::all_of(rest.begin(), rest.end(), ::isdigit)) newest = std::max(newest, std::stoi(rest));
  }
  return newest;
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

}  // namespace

Status Append(const std::string& path, Line line, std::size_t rotateBytes) {
  const fs::path dir = fs::path(path).parent_path();
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return failf("create %s: %s", dir.string(), ec.message());
    ::chmod(dir.c_str(), 0750);
  }
  KV_ASSIGN_OR_RETURN(int raw, openLocked(path));
  Fd fd(raw);
  KV_ASSIGN_OR_RETURN(std::string prev, lastLine(fd.get()));
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && static_cast<std::size_t>(st.st_size) >= rotateBytes) {
    // The full file keeps its name under a number; the next writer finds
    // the path gone from under its lock and opens the new one.
    const std::string rotated = path + "." + std::to_string(newestRotation(path) + 1);
    if (::rename(path.c_str(), rotated.c_str()) != 0) return std::unexpected(errnoError("rotate " + path));
    KV_ASSIGN_OR_RETURN(int fresh, openLocked(path));
    Fd next(fresh);
    line["prev"] = prev.empty() ? "" : utils::Sha256Digest(prev);
    KV_TRY(writeAll(next.get(), line.dump() + "\n"));
    if (::fsync(next.get()) != 0) return std::unexpected(errnoError("sync " + path));
    return {};
  }
  line["prev"] = prev.empty() ? "" : utils::Sha256Digest(prev);
  KV_TRY(writeAll(fd.get(), line.dump() + "\n"));
  if (::fsync(fd.get()) != 0) return std::unexpected(errnoError("sync " + path));
  return {};
}

std::vector<std::string> Files(const std::string& path) {
  std::vector<std::string> files;
  for (int i = 1, n = newestRotation(path); i <= n; ++i) {
    const std::string f = path + "." + std::to_string(i);
    std::error_code ec;
    if (fs::exists(f, ec)) files.push_back(f);
  }
  std::error_code ec;
  if (fs::exists(path, ec)) files.push_back(path);
  return files;
}

namespace {

// Every line of every file of the log in order, parsed (a discarded value
// when it is not JSON), until `take` says stop by returning a reason.
using LineVisitor = std::function<std::optional<Broken>(const std::string& file, int n, const std::string& text,
                                                        const Line& parsed)>;
Result<std::optional<Broken>> walk(const std::string& path, const LineVisitor& take) {
  for (const auto& file : Files(path)) {
    std::ifstream in(file);
    if (!in) return failf("cannot read %s", file);
    int n = 0;
    for (std::string text; std::getline(in, text);) {
      if (auto stop = take(file, ++n, text, Line::parse(text, nullptr, false))) return stop;
    }
  }
  return std::optional<Broken>{};
}

}  // namespace

Result<std::vector<Line>> ReadAll(const std::string& path) {
  std::vector<Line> lines;
  auto walked = walk(path, [&](const std::string& file, int n, const std::string& text, const Line& j) {
    if (j.is_discarded() || !j.is_object()) return std::optional<Broken>(Broken{file, n, "not a JSON object", text});
    lines.push_back(j);
    return std::optional<Broken>{};
  });
  if (!walked) return std::unexpected(walked.error());
  if (*walked) return failf("%s line %d is not a JSON object", (*walked)->file, (*walked)->line);
  return lines;
}

Result<std::optional<Broken>> Verify(const std::string& path) {
  std::string previous;
  return walk(path, [&](const std::string& file, int n, const std::string& text, const Line& j) {
    if (j.is_discarded() || !j.is_object() || !j.contains("prev") || !j["prev"].is_string())
      return std::optional<Broken>(Broken{file, n, "not an audit line", text});
    const std::string want = previous.empty() ? "" : utils::Sha256Digest(previous);
    if (j["prev"].get<std::string>() != want) {
      const char* why = previous.empty() ? "the first line names a line before it: lines were removed"
                                         : "the line before it was removed or changed";
      return std::optional<Broken>(Broken{file, n, why, text});
    }
    previous = text;
    return std::optional<Broken>{};
  });
}

namespace {

// A name that says its value is a secret: pass, password, passwd, token,
// secret, credential, api key, private key, in any case.
bool namesSecret(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"pass", "token", "secret", "credential"})
    if (lower.find(word) != std::string::npos) return true;
  for (const char* stem : {"api", "private"}) {
    for (std::size_t at = lower.find(stem); at != std::string::npos; at = lower.find(stem, at + 1)) {
      std::size_t k = at + std::string_view(stem).size();
      if (k < lower.size() && (lower[k] == '-' || lower[k] == '_')) ++k;
      if (lower.compare(k, 3, "key") == 0) return true;
    }
  }
  return false;
}

bool inScheme(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '.' || c == '-'; }
bool endsUserInfo(char c) { return c == '/' || c == '@' || std::isspace(static_cast<unsigned char>(c)); }

// scheme://user:password@host becomes scheme://user:***@host, wherever it
// stands in the word.
std::string hideURLPasswords(std::string word) {
  for (std::size_t at = word.find("://"); at != std::string::npos; at = word.find("://", at + 3)) {
    std::size_t begin = at;
    while (begin > 0 && inScheme(word[begin - 1])) --begin;
    while (begin < at && !std::isalpha(static_cast<unsigned char>(word[begin]))) ++begin;
    if (begin == at) continue;
    std::size_t colon = at + 3;
    while (colon < word.size() && !endsUserInfo(word[colon]) && word[colon] != ':') ++colon;
    if (colon >= word.size() || word[colon] != ':') continue;
    std::size_t end = colon + 1;
    while (end < word.size() && !endsUserInfo(word[end])) ++end;
    if (end >= word.size() || word[end] != '@') continue;
    word.replace(colon + 1, end - colon - 1, "***");
  }
  return word;
}

}  // namespace

// Plain string work, not std::regex: this runs at the start of every command
// that changes the host, and compiling the patterns cost more than the rest
// of the audit line together.
std::string RedactCommandLine(const std::vector<std::string>& args) {
  std::string out;
  bool hideNext = false;
  for (const std::string& arg : args) {
    std::string word = hideURLPasswords(arg);
    if (hideNext) {
      word = "***";
      hideNext = false;
    } else if (const auto eq = word.find('='); eq != std::string::npos) {
      if (namesSecret(std::string_view(word).substr(0, eq))) word = word.substr(0, eq + 1) + "***";
    } else if (word.rfind("-", 0) == 0 && namesSecret(word)) {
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

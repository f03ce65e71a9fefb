#include "internal/core/dump_tally.hpp"

#include <cstring>

namespace kv::core {
namespace {

// Long enough for any statement head the tally reads and for the names in
// it; the rest of a long line (an INSERT of a megabyte) is scanned, not kept.
constexpr std::size_t kHeadBytes = 512;

constexpr std::string_view kInsert = "INSERT INTO `";
constexpr std::string_view kCreateTable = "CREATE TABLE `";
constexpr std::string_view kCreateDatabase = "CREATE DATABASE ";
constexpr std::string_view kUse = "USE `";
constexpr std::string_view kServerVersion = "-- Server version";
constexpr std::string_view kCompleted = "-- Dump completed";

// The name quoted by backticks at `from` (a doubled backtick stands for
// one), and where it ends; npos when the head ends first.
std::size_t quotedName(std::string_view text, std::size_t from, std::string& name) {
  name.clear();
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] != '`') {
      name += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '`') {
      name += '`';
      ++i;
    } else {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

void DumpTally::feed(std::string_view bytes) {
  bytes_ += bytes.size();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    // An INSERT runs to its ";": MariaDB's dump program puts each row on a
    // line of its own. Inside a string a line feed is always escaped.
    if (c == '\n' && line_ != Line::Values) {
      lineEnded();
      continue;
    }
    switch (line_) {
      case Line::Head:
        head_ += c;
        if (head_.size() == kHeadBytes) endOfHead();
        break;
      case Line::Values:
        // The bulk of a dump: scanned in one run up to the statement's end.
        i = scanValuesRun(bytes, i);
        break;
      case Line::Skip: {
        // Nothing more of this line matters: on to its end at once.
        const void* nl = std::memchr(bytes.data() + i, '\n', bytes.size() - i);
        if (nl == nullptr) return;
        i = static_cast<const char*>(nl) - bytes.data() - 1;
        break;
      }
    }
  }
}

// The head is long enough to tell what the line is. An INSERT goes on being
// scanned for its rows; every other line is done with.
void DumpTally::endOfHead() {
  const std::string_view head = head_;
  std::string name;
  line_ = Line::Skip;
  if (head.starts_with(kInsert)) {
    const std::size_t end = quotedName(head, kInsert.size(), name);
    if (end == std::string_view::npos) return;
    counter_ = &rows_[database_ + "." + name];
    inString_ = escaped_ = false;
    depth_ = 0;
    line_ = Line::Values;
    // A column list before VALUES is no row.
    const std::size_t values = head.find(" VALUES ", end);
    const std::string_view rest = head.substr(values == std::string_view::npos ? end : values);
    if (!rest.empty()) scanValuesRun(rest, 0);
  } else if (head.starts_with(kCreateTable)) {
    if (quotedName(head, kCreateTable.size(), name) != std::string_view::npos) rows_.try_emplace(database_ + "." + name, 0);
  } else if (head.starts_with(kUse)) {
    if (quotedName(head, kUse.size(), name) != std::string_view::npos) database_ = name;
  } else if (head.starts_with(kCreateDatabase)) {
    const std::size_t open = head.find('`');
    if (open != std::string_view::npos && quotedName(head, open + 1, name) != std::string_view::npos) {
      databases_.push_back(name);
    }
  } else if (head.starts_with(kServerVersion) && serverVersion_.empty()) {
    std::string_view v = head.substr(kServerVersion.size());
    while (!v.empty() && (v.front() == '\t' || v.front() == ' ')) v.remove_prefix(1);
    serverVersion_ = std::string(v);
  }
}

// A row is a parenthesised tuple at the top level of VALUES, which a ";"
// outside any tuple ends; strings are in single quotes with backslash
// escapes, as the dump programs write them. The bulk of a dump passes here,
// so the state is held in locals for the run; returns the index of the last
// byte taken.
std::size_t DumpTally::scanValuesRun(std::string_view bytes, std::size_t from) {
  bool inString = inString_, escaped = escaped_;
  int depth = depth_;
  std::uint64_t rows = 0;
  std::size_t i = from;
  for (; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '\'') {
        inString = false;
      }
      continue;
    }
    if (c == '\'') {
      inString = true;
    } else if (c == '(') {
      if (depth++ == 0) ++rows;
    } else if (c == ')') {
      if (depth > 0) --depth;
    } else if (c == ';' && depth == 0) {
      line_ = Line::Skip;
      break;
    }
  }
  inString_ = inString;
  escaped_ = escaped;
  depth_ = depth;
  *counter_ += rows;
  return i < bytes.size() ? i : bytes.size() - 1;
}

void DumpTally::lineEnded() {
  if (line_ == Line::Head) endOfHead();
  if (line_ == Line::Values) return;  // its rows follow on the next lines
  // A blank line keeps the one before as the last that counts.
  if (!head_.empty()) lastLine_ = head_.substr(0, kCompleted.size());
  head_.clear();
  line_ = Line::Head;
}

bool DumpTally::completed() const {
  // A stream cut inside its last line has not ended it.
  return head_.empty() && lastLine_ == kCompleted;
}

}  // namespace kv::core

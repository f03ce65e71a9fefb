#include "internal/core/pg_dump_tally.hpp"

#include <cctype>

namespace kv::core {
namespace {

// Long enough for any statement head the tally reads and the names in it;
// the rest of a longer line is not kept.
constexpr std::size_t kHeadBytes = 1024;

constexpr std::string_view kCopy = "COPY ";
constexpr std::string_view kFromStdin = " FROM stdin;";
constexpr std::string_view kEndOfCopy = "\\.";
constexpr std::string_view kVersion = "-- Dumped from database version ";
constexpr std::string_view kCompleted = "-- PostgreSQL database dump complete";

}  // namespace

std::size_t PgIdentifier(std::string_view text, std::size_t from, std::string& name) {
  name.clear();
  if (from >= text.size()) return std::string_view::npos;
  if (text[from] == '"') {
    for (std::size_t i = from + 1; i < text.size(); ++i) {
      if (text[i] != '"') {
        name += text[i];
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        name += '"';
        ++i;
      } else {
        return name.empty() ? std::string_view::npos : i + 1;
      }
    }
    return std::string_view::npos;
  }
  std::size_t i = from;
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!(std::isalnum(c) || c == '_' || c == '$' || c >= 0x80)) break;
    name += static_cast<char>(std::tolower(c));
  }
  return name.empty() ? std::string_view::npos : i;
}

void PgDumpTally::begin(const std::string& database) {
  database_ = database;
  inCopy_ = longLine_ = false;
  head_.clear();
  trailer_ = false;
  sectionBytes_ = 0;
}

void PgDumpTally::feed(std::string_view bytes) {
  bytes_ += bytes.size();
  sectionBytes_ += bytes.size();
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t nl = bytes.find('\n', i);
    const std::size_t end = nl == std::string_view::npos ? bytes.size() : nl;
    // A row of a COPY block can be megabytes: only its start matters.
    const std::size_t room = longLine_ ? 0 : kHeadBytes - head_.size();
    const std::size_t take = std::min(room, end - i);
    head_.append(bytes.substr(i, take));
    if (end - i > take) longLine_ = true;
    if (nl == std::string_view::npos) return;
    lineEnded();
    i = nl + 1;
  }
}

void PgDumpTally::lineEnded() {
  if (inCopy_) {
    if (head_ == kEndOfCopy && !longLine_) {
      inCopy_ = false;
    } else {
      ++*counter_;
    }
  } else {
    readHead();
    // pg_dump closes its trailer with a comment line and, since its
    // \restrict guard, the \unrestrict that lifts it.
    if (head_ == kCompleted) {
      trailer_ = true;
    } else if (!head_.empty() && head_ != "--" && !head_.starts_with("\\unrestrict ")) {
      trailer_ = false;
    }
  }
  head_.clear();
  longLine_ = false;
}

// COPY starts a table's rows; OWNER TO and GRANT ... TO name the roles a
// load needs; the header names the server's version.
void PgDumpTally::readHead() {
  const std::string_view head = head_;
  std::string part, name;
  if (head.starts_with(kCopy) && head.ends_with(kFromStdin)) {
    // The table as pg_dump spells it: schema.table, each quoted where SQL
    // needs it; the column list after it is no part of the name.
    std::size_t end = PgIdentifier(head, kCopy.size(), part);
    if (end == std::string_view::npos || end >= head.size() || head[end] != '.') return;
    end = PgIdentifier(head, end + 1, part);
    if (end == std::string_view::npos) return;
    counter_ = &rows_[database_ + "." + std::string(head.substr(kCopy.size(), end - kCopy.size()))];
    inCopy_ = true;
    return;
  }
  if (head.starts_with(kVersion) && serverVersion_.empty()) {
    serverVersion_ = std::string(head.substr(kVersion.size()));
    return;
  }
  std::size_t to = std::string_view::npos;
  if (head.starts_with("ALTER ")) {
    to = head.rfind(" OWNER TO ");
    if (to != std::string_view::npos) to += 10;
  } else if (head.starts_with("GRANT ")) {
    to = head.rfind(" TO ");
    if (to != std::string_view::npos) to += 4;
  }
  if (to == std::string_view::npos) return;
  // PUBLIC is everyone, no role; a plain name is folded as SQL folds it.
  const bool quoted = head[to] == '"';
  if (PgIdentifier(head, to, name) != std::string_view::npos && (quoted || name != "public")) roles_.insert(name);
}

bool PgDumpTally::completed() const {
  // A stream cut inside its last line has not ended it.
  return head_.empty() && !inCopy_ && trailer_;
}

}  // namespace kv::core

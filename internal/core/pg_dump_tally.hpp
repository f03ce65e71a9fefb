// What pg_dump's plain output holds, learnt as it passes: the rows of each
// table (the lines of its COPY block), the roles it gives objects to, the
// server's version, and whether each database's dump reached its end. The
// rows are counted from the dump itself, so they are exactly what the
// backup restores.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace kv::core {

class PgDumpTally {
 public:
  // The dump of `database` begins: pg_dump is run once per database and
  // does not say which one it dumps in a form worth parsing.
  void begin(const std::string& database);
  // Any piece of the stream, in order; a line may be cut anywhere.
  void feed(std::string_view bytes);

  // "database.schema.table" -> rows, the table as pg_dump names it (quoted
  // where SQL needs it), for every table it copies.
  const std::map<std::string, std::uint64_t>& rows() const { return rows_; }
  const std::set<std::string>& roles() const { return roles_; }
  // From "-- Dumped from database version"; empty without one.
  const std::string& serverVersion() const { return serverVersion_; }
  // The current database's dump ends with pg_dump's completion trailer.
  bool completed() const;
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t sectionBytes() const { return sectionBytes_; }

 private:
  void lineEnded();
  void readHead();

  bool inCopy_ = false;
  bool longLine_ = false;  // past what the head keeps
  std::string head_;
  bool trailer_ = false;
  std::uint64_t* counter_ = nullptr;

  std::string database_;
  std::map<std::string, std::uint64_t> rows_;
  std::set<std::string> roles_;
  std::string serverVersion_;
  std::uint64_t bytes_ = 0;
  std::uint64_t sectionBytes_ = 0;
};

// The identifier SQL spells at `text` (a double-quoted one with "" for a
// quote, or a plain one folded to lower case), and where it ends; npos when
// there is none.
std::size_t PgIdentifier(std::string_view text, std::size_t from, std::string& name);

}  // namespace kv::core

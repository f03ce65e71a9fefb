// What a mysqldump stream holds, learnt as it passes: the rows of each table,
// the databases, the server's version and whether the dump program reached
// its end. The rows are counted from the dump itself, so they are exactly
// what the backup restores, whatever was written to the database meanwhile.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kv::core {

class DumpTally {
 public:
  // Any piece of the stream, in order; a line may be cut anywhere.
  void feed(std::string_view bytes);

  // "database.table" -> rows, for every table the dump creates (0 when it
  // holds none).
  const std::map<std::string, std::uint64_t>& rows() const { return rows_; }
  // The databases the dump creates, in its order.
  const std::vector<std::string>& databases() const { return databases_; }
  // From the header's "-- Server version" line; empty without one.
  const std::string& serverVersion() const { return serverVersion_; }
  // The last line is the dump program's "-- Dump completed" trailer: the
  // program was not cut short.
  bool completed() const;
  std::uint64_t bytes() const { return bytes_; }

 private:
  enum class Line { Head, Values, Skip };

  void endOfHead();
  std::size_t scanValuesRun(std::string_view bytes, std::size_t from);
  void lineEnded();

  Line line_ = Line::Head;
  std::string head_;  // the start of the current line, enough to know it
  std::string lastLine_;
  // Inside an INSERT's VALUES, up to its ";": the table, quoting, nesting.
  std::uint64_t* counter_ = nullptr;  // the rows of the table being inserted into
  bool inString_ = false;
  bool escaped_ = false;
  int depth_ = 0;

  std::string database_;
  std::map<std::string, std::uint64_t> rows_;
  std::vector<std::string> databases_;
  std::string serverVersion_;
  std::uint64_t bytes_ = 0;
};

}  // namespace kv::core

// Everything the tool writes for a person or a program passes through one
// Output: the progress display, the download view, the log's terminal lines,
// reports, error lines and JSON documents. It alone knows how progress is
// shown (a redrawn screen, one plain line per change, or only the result),
// whether standard output is kept for one JSON document, and, per stream,
// whether colour is allowed. Components take an Output& from whoever builds
// them, so a test reads what a flow printed by giving it string sinks.
#pragma once

#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/pkg/errors/errors.hpp"

namespace kv::output {

// How progress is shown.
enum class Mode { Screen, Plain, Quiet };
enum class Stream { Out, Err };
enum class Colour { Red, Green, Yellow, Blue, Cyan };

// "screen", "plain" or "quiet"; "auto" (or nothing) chooses by the terminal;
// nullopt for anything else.
std::optional<std::optional<Mode>> ParseMode(std::string_view text);

// What the process was started with, as far as output cares.
struct Facts {
  bool outTerminal = false;   // standard output is a terminal
  bool errTerminal = false;   // standard error is a terminal
  bool noColorSet = false;    // NO_COLOR is in the environment, whatever its value
  bool dumbTerminal = false;  // TERM is "dumb"
  int columns = 0;            // the terminal's width; 0: unknown
};

// The facts of this process: isatty, the environment, the window size.
Facts ProcessFacts();

// What the command line asked for.
struct Choice {
  // Nothing: Screen when the display's stream is a terminal that is not
  // dumb, else Plain. An explicit Screen treats the stream as a screen, as an
  // operator piping it into a terminal recorder means it to.
  std::optional<Mode> mode;
  bool noColor = false;  // --no-color
  // Standard output holds one JSON document only; everything else meant for
  // it goes to standard error.
  bool json = false;
};

// Where the bytes of one stream go.
class Sink {
 public:
  virtual ~Sink() = default;
  [[nodiscard]] virtual Status Write(std::string_view text) = 0;
};

// A file descriptor, written with write(2) and nothing buffered, so that the
// tool's lines and those of the programs it starts keep their order.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  [[nodiscard]] Status Write(std::string_view text) override;
  void SetFd(int fd) { fd_ = fd; }

 private:
  int fd_;
};

// A stream of the caller's: tests, and tools that collect text.
class StreamSink final : public Sink {
 public:
  explicit StreamSink(std::ostream& out) : out_(out) {}
  [[nodiscard]] Status Write(std::string_view text) override;

 private:
  std::ostream& out_;
};

class Output {
 public:
  // REQUIRES: the sinks outlive the Output.
  Output(Sink& out, Sink& err, Facts facts, Choice choice = {});

  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // The command line's choice, once it is parsed.
  void Choose(const Choice& choice);

  Mode GetMode() const;
  bool Json() const;
  // Colour on that stream: NO_COLOR is unset, TERM is not "dumb", --no-color
  // was not given, and the stream reaches a terminal; for standard output,
  // the screen display is drawn (on a terminal, or asked for by name).
  bool ColourOn(Stream stream) const;
  // The text that stream's bytes land in is a terminal.
  bool IsTerminal(Stream stream) const;
  // The width a line may take on standard output; 80 when unknown.
  int Columns() const;

  // The text in that colour where the stream allows it, else as it is.
  std::string Paint(Stream stream, Colour colour, std::string_view text) const;

  // Writes the text; where the stream allows no colour, colour codes are
  // taken out. Human text for standard output goes to standard error while a
  // JSON document is awaited. A failed write is not the caller's problem.
  void Write(Stream stream, std::string_view text);
  // The same, saying whether the bytes were written (the log retries).
  [[nodiscard]] Status TryWrite(Stream stream, std::string_view text);

  // The one document, indented, on standard output.
  void Document(const nlohmann::ordered_json& doc);

  // From here on nothing written for that stream goes anywhere.
  void Discard(Stream stream);

 private:
  Sink* sinkFor(Stream stream) const;
  bool displayTerminal() const;

  Sink& out_;
  Sink& err_;
  Facts facts_;
  Choice choice_;
  bool discarded_[2] = {false, false};
  mutable std::mutex mu_;
};

// The process's own Output over file descriptors 1 and 2, with the facts of
// the process. Code that is not handed an Output yet reaches it here.
Output& Process();

// For a command whose standard output is one JSON document: the process's
// standard output descriptor is pointed at standard error, so that programs
// the command starts write there too, and only Process().Document reaches
// the original standard output.
void ReserveStdoutForJSON();

// The text with every terminal escape sequence (colour, cursor, title) and
// any lone ESC removed.
std::string StripEscapes(std::string_view text);

// The text with its colour codes (SGR sequences) removed; cursor movements stay.
std::string StripColour(std::string_view text);

}  // namespace kv::output

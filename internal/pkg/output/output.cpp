/*
 * Decides how text meant for the two standard streams is shown and hands the bytes to a sink. The
 * process facts and the command line's choice settle the mode and the colour; a write then drops
 * colour codes if the stream may not carry them, takes the mutex, picks the sink and writes. With
 * JSON chosen, text for standard output goes to the error sink, while Document still writes to the
 * output sink. ReserveStdoutForJSON makes a like split for child programs by moving descriptors,
 * so it has to run before they start.
 */
#include "internal/pkg/output/output.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kv::output {
namespace {

constexpr char kEsc = '\x1b';
constexpr const char* kReset = "\x1b[0m";

const char* code(Colour colour) {
  switch (colour) {
    case Colour::Red:
      return "\x1b[31m";
    case Colour::Green:
      return "\x1b[32m";
    case Colour::Yellow:
      return "\x1b[33m";
    case Colour::Blue:
      return "\x1b[34m";
    case Colour::Cyan:
      return "\x1b[36m";
  }
  return "";
}

// Length of the escape sequence starting at text[i] (an ESC), up to the end
// of the text when it is cut off.
std::size_t escapeLength(std::string_view text, std::size_t i) {
  // For ESC [ 3 1 m at i = 0, j passes the bracket to 2, the parameters to 4 and the final m to 5,
  // so the length is 5. The result is at least 1, which keeps the loop in without() moving.
  std::size_t j = i + 1;
  if (j >= text.size()) return 1;
  const char kind = text[j++];
  auto in = [&](char lo, char hi) { return j < text.size() && text[j] >= lo && text[j] <= hi; };
  if (kind == '[') {  // CSI: parameters, intermediates, one final byte
    while (in(0x30, 0x3f)) ++j;
    while (in(0x20, 0x2f)) ++j;
    if (in(0x40, 0x7e)) ++j;
    return j - i;
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {  // strings up to BEL or ESC '\'
    for (; j < text.size(); ++j) {
      if (text[j] == '\a') return j + 1 - i;
      if (text[j] == kEsc && j + 1 < text.size() && text[j + 1] == '\\') return j + 2 - i;
    }
    return j - i;
  }
  if (kind >= 0x20 && kind <= 0x2f) {  // e.g. ESC ( B: intermediates, then a final byte
    while (in(0x20, 0x2f)) ++j;
    if (in(0x30, 0x7e)) ++j;
    return j - i;
  }
  // A two-byte sequence such as ESC 7; before a control character or a non-ASCII byte just the ESC
  // counts, so a newline after it survives.
  return kind >= 0x30 && kind <= 0x7e ? 2 : 1;
}

// The text without the escape sequences `drop` selects.
template <class Drop>
std::string without(std::string_view text, Drop drop) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != kEsc) {
      out += text[i++];
      continue;
    }
    const std::size_t n = escapeLength(text, i);
    if (!drop(text.substr(i, n))) out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

// A colour (SGR) sequence: CSI, parameters, "m".
bool isColour(std::string_view seq) { return seq.size() >= 3 && seq[1] == '[' && seq.back() == 'm'; }

}  // namespace

// The outer optional says whether the word was understood, the inner one whether it names a mode:
// auto gives a filled outer around an empty inner, an unknown word gives an empty outer.
std::optional<std::optional<Mode>> ParseMode(std::string_view text) {
  if (text == "auto" || text.empty()) return std::optional<Mode>();
  if (text == "screen") return std::optional<Mode>(Mode::Screen);
  if (text == "plain") return std::optional<Mode>(Mode::Plain);
  if (text == "quiet") return std::optional<Mode>(Mode::Quiet);
  return std::nullopt;
}

Facts ProcessFacts() {
  Facts facts;
  facts.outTerminal = ::isatty(STDOUT_FILENO) == 1;
  facts.errTerminal = ::isatty(STDERR_FILENO) == 1;
  facts.noColorSet = std::getenv("NO_COLOR") != nullptr;
  const char* term = std::getenv("TERM");
  facts.dumbTerminal = term && std::strcmp(term, "dumb") == 0;
  winsize size{};
  // A window that reports 0 columns counts as unknown and falls through to COLUMNS, where atoi
  // turns non-numeric text into 0.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    facts.columns = size.ws_col;
  } else if (const char* columns = std::getenv("COLUMNS")) {
    facts.columns = std::max(0, std::atoi(columns));
  }
  return facts;
}

Status FdSink::Write(std::string_view text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("write to descriptor {}: {}", fd_, errnoText(errno)));
    if (n == 0) return fail("short write");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status StreamSink::Write(std::string_view text) {
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  out_.flush();
  if (out_.fail()) {
    // The error state of a stream is sticky; without clearing it, each later write would fail too.
    out_.clear();
    return fail("write failed");
  }
  return {};
}

Output::Output(Sink& out, Sink& err, Facts facts, Choice choice)
    : out_(out), err_(err), facts_(facts), choice_(std::move(choice)) {}

void Output::Choose(const Choice& choice) {
  std::lock_guard lock(mu_);
  choice_ = choice;
}

// Under JSON the display and every other line for standard output land on
// standard error.
bool Output::displayTerminal() const { return choice_.json ? facts_.errTerminal : facts_.outTerminal; }

Mode Output::GetMode() const {
  if (choice_.mode) return *choice_.mode;
  return displayTerminal() && !facts_.dumbTerminal ? Mode::Screen : Mode::Plain;
}

bool Output::Json() const { return choice_.json; }

bool Output::IsTerminal(Stream stream) const { return stream == Stream::Out ? displayTerminal() : facts_.errTerminal; }

bool Output::ColourOn(Stream stream) const {
  if (choice_.noColor || facts_.noColorSet || facts_.dumbTerminal) return false;
  // Standard output is coloured where the screen is drawn, which a terminal
  // chooses and an operator may ask for by name; plain and quiet are plain text.
  if (stream == Stream::Out) return GetMode() == Mode::Screen;
  return facts_.errTerminal;
}

int Output::Columns() const { return facts_.columns > 0 ? facts_.columns : 80; }

std::string Output::Paint(Stream stream, Colour colour, std::string_view text) const {
  if (!ColourOn(stream)) return std::string(text);
  return std::string(code(colour)) + std::string(text) + kReset;
}

Sink* Output::sinkFor(Stream stream) const {
  // Discard is checked against the stream asked for, not the sink: under JSON, discarding Out
  // silences its redirected lines while those for Err still appear.
  if (discarded_[stream == Stream::Out ? 0 : 1]) return nullptr;
  if (stream == Stream::Out && !choice_.json) return &out_;
  return &err_;
}

Status Output::TryWrite(Stream stream, std::string_view text) {
  const std::string shown = ColourOn(stream) ? std::string(text) : StripColour(text);
  // Held across the sink's write so that texts from several threads do not mix within it.
  std::lock_guard lock(mu_);
  Sink* sink = sinkFor(stream);
  return sink ? sink->Write(shown) : Status{};
}

void Output::Write(Stream stream, std::string_view text) { (void)TryWrite(stream, text); }

void Output::Document(const nlohmann::ordered_json& doc) {
  // Goes to out_ directly, past sinkFor, so neither the JSON redirection nor Discard applies to
  // the document; the lock keeps it apart from other writes.
  std::lock_guard lock(mu_);
  (void)out_.Write(doc.dump(2) + "\n");
}

void Output::Discard(Stream stream) {
  std::lock_guard lock(mu_);
  discarded_[stream == Stream::Out ? 0 : 1] = true;
}

namespace {
// Process() holds references to these sinks, so SetFd on processOut redirects an Output that
// already exists.
FdSink processOut(STDOUT_FILENO);
FdSink processErr(STDERR_FILENO);
}  // namespace

Output& Process() {
  static Output output(processOut, processErr, ProcessFacts());
  return output;
}

void ReserveStdoutForJSON() {
  // The facts are read before the descriptor changes.
  (void)Process();
  // The copy gets a number of 3 or more, clear of the standard descriptors, and is closed on exec,
  // so child programs do not inherit the original output.
  const int kept = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (kept < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return;
  processOut.SetFd(kept);
}

std::string StripEscapes(std::string_view text) {
  return without(text, [](std::string_view) { return true; });
}

std::string StripColour(std::string_view text) { return without(text, isColour); }

}  // namespace kv::output

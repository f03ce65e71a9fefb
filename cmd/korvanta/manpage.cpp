/*
 * Writes the manual page as roff source, drawn from the command tree and a block of fixed
 * sections. ManPage adds the sections in order; commandEntries walks the tree for the command
 * section, and flagEntries formats each list of flags. Text from the tree passes through roff or
 * escape so that its characters are not read as formatting, while the requests around it are
 * written directly.
 */
#include "cmd/korvanta/manpage.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <sstream>

#include <fmt/core.h>

#include "kv_build_info.hpp"

namespace kv::cli {
namespace {

// One line as roff prints it: backslashes and hyphens escaped, and not taken
// for a request when it starts with a dot or a quote.
std::string escape(const std::string& line) {
  // The \& prints nothing but keeps the dot or quote from being first on the line: ".env" becomes
  // "\&.env". It is put in before the loop, which reads only the original line, so its backslash
  // is not escaped again.
  std::string out = line.starts_with(".") || line.starts_with("'") ? "\\&" : "";
  for (char c : line) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

// A block of text, each line ended; an empty line starts a new paragraph.
std::string roff(const std::string& text) {
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) out += line.empty() ? ".PP\n" : escape(line) + "\n";
  return out;
}

std::string upper(std::string s) {
  // toupper is undefined for negative values, so each character is passed as unsigned char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string flagEntries(const std::vector<const CLI::Option*>& flags) {
  std::string out;
  for (const CLI::Option* flag : flags)
    out += ".TP\n.B " + escape(FlagNames(flag)) + "\n" + roff(flag->get_description());
  return out;
}

// Each runnable command under its full usage line, with its own flags.
std::string commandEntries(const Tree& tree) {
  std::string out;
  // A std::function, because the lambda has to call itself. Each command is written before its
  // subcommands, and hidden ones are skipped with everything below them.
  std::function<void(const CLI::App*)> visit = [&](const CLI::App* app) {
    for (const CLI::App* sub : VisibleSubcommands(app)) {
      const CommandInfo& info = tree.infoOf(sub);
      // A group gets an entry of its own, its heading ending in COMMAND, ahead of the entries of
      // its subcommands.
      const bool group = !VisibleSubcommands(sub).empty();
      out += ".SS \"" + escape(CommandPath(app) + " " + (group ? info.use + " COMMAND" : info.use)) + "\"\n";
      out += roff(info.longText.empty() ? info.shortText : info.longText);
      auto own = OwnFlags(sub);
      // --help is dropped from each command's list, so a command with no other flag of its own
      // gets no Flags block.
      own.erase(std::remove_if(own.begin(), own.end(), [](const CLI::Option* f) { return f->check_lname("help"); }),
                own.end());
      if (!own.empty()) out += ".PP\nFlags:\n.RS\n" + flagEntries(own) + ".RE\n";
      visit(sub);
    }
  };
  visit(&tree.root);
  return out;
}

// Already roff and appended as it stands, without escape, so a line added here must carry its own
// escapes and must not start with a dot or quote unless it is a request.
constexpr char kFixedSections[] = R"(.SH EXIT STATUS
.TP
.B 0
The command succeeded.
.TP
.B 1
The command failed, or the command line could not be used (usage error).
.TP
.B 128+N
The command was ended by signal N (SIGINT, SIGTERM or SIGHUP) after ending
the programs it started. The application keeps running, except for the
services that an interrupted \fBapp start\fR or \fBapp restart\fR was
bringing up, which are stopped.
.SH ENVIRONMENT
.TP
.B NO_COLOR
When set, to any value, nothing the tool writes carries colour, as with
\fB--no-color\fR.
.TP
.B TERM
When \fBdumb\fR, nothing the tool writes carries colour, and progress is
written as plain lines.
.TP
.B TMPDIR
Where temporary folders are made.
.SH FILES
.TP
.I configs/config.yaml
The configuration, relative to the working directory; written with defaults
on the first run unless \fB\-\-config\fR names another file.
.TP
.I logs/
The rotating log files.
)";

}  // namespace

std::string ManPage(const Tree& tree) {
  const CLI::App& root = tree.root;
  const std::string program = root.get_name();
  const CommandInfo& info = tree.infoOf(&root);
  std::string out =
      fmt::format(".TH {} 1 \"{}\" \"{} {}\" \"User Commands\"\n", upper(program), KV_BUILD_DATE, program, KV_VERSION);
  // The text passes through roff, so the separator comes out as "\-", the form that manual page
  // indexers look for between name and summary.
  out += ".SH NAME\n" + roff(program + " - " + info.shortText);
  out += ".SH SYNOPSIS\n.B " + program + "\n[\\fIflags\\fR] \\fIcommand\\fR [\\fIarguments\\fR]\n";
  out += ".SH DESCRIPTION\n" + roff(info.longText);
  // Unlike the root's help page, the manual keeps the global flags and the root's own flags in
  // separate sections.
  out += ".SH GLOBAL FLAGS\nTaken by every command, before or after its name.\n" + flagEntries(GlobalFlags(&root));
  out += ".SH FLAGS\n" + flagEntries(OwnFlags(&root));
  out += ".SH COMMANDS\n" + commandEntries(tree);
  return out + kFixedSections;
}

}  // namespace kv::cli

/*
 * Runs the logger against real files and reads back what it wrote. The fixture moves each test
 * into its own temporary folder, because the log paths are relative, and points descriptor 1 at a
 * file there. The usual order is to capture standard output, create the logger, log, restore
 * standard output and then read both texts. Whether that file counts as a colour terminal is told
 * to an Output object, not detected, so coloured lines can be checked without a terminal. Fatal
 * calls run in a child process, since they end the process, and their results are read from disk
 * afterwards.
 */
#include "internal/pkg/logger/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "internal/pkg/logger/encoder.hpp"
#include "internal/pkg/logger/rotating_writer.hpp"
#include "internal/pkg/output/output.hpp"

namespace fs = std::filesystem;
using namespace kv::logger;

namespace {

// Reads the bytes unchanged. A file that can't be opened gives an empty string, which the tests
// rely on when no log file is expected.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Runs each test in its own empty folder, with standard output sent to a file
// that the logger's output takes for a colour terminal.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    // mkdtemp overwrites the X characters in place, so the template has to be a writable string
    // and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "kv-log-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    // The logger's "logs" folder is relative to the working directory, so this is what keeps the
    // tests apart.
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Comes first for a test that stopped at a failed ASSERT while still capturing; otherwise the
    // following tests would go on writing to this test's file.
    restoreStdout();
    // The folder must be left before it is deleted, or the process would be standing in a
    // directory that no longer exists.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }

  // Swaps descriptor 1 itself, because the sinks write to the descriptor and not through stdio.
  // Without a target the file is truncated, so each round of a loop starts empty. Pair each call
  // with restoreStdout before the next capture, since there is room for one saved descriptor.
  void captureStdout(const char* target = nullptr) {
    // Text that stdio still holds belongs to the real standard output; left in the buffer, it
    // would turn up in the captured file.
    fflush(stdout);
    savedStdout_ = ::dup(1);
    int fd = ::open(target ? target : (dir_ / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::close(fd);
  }
  void restoreStdout() {
    // -1 means nothing is captured. It makes a second call do nothing, so TearDown can call this
    // after a test that has already restored.
    if (savedStdout_ < 0) return;
    // Sends text buffered during the capture to the captured file before the descriptor changes
    // back.
    fflush(stdout);
    ::dup2(savedStdout_, 1);
    ::close(savedStdout_);
    savedStdout_ = -1;
  }
  std::string stdoutText() { return slurp(dir_ / "stdout.txt"); }

  WriterOptions fastOptions() {
    WriterOptions o;
    o.fileName = "tool.log";
    // Keeps the tests that make writes fail from waiting between attempts.
    o.retryDelay = std::chrono::milliseconds(1);
    // Points at a fixture member, which outlives a logger created in a test body.
    o.output = &terminal_;
    return o;
  }

  // The quotes in uuid exercise escaping: the text line must show them with backslashes, and the
  // JSON line must parse back to the raw value.
  std::shared_ptr<const Context> context() {
    auto c = std::make_shared<Context>();
    (*c)["app"] = std::string("korvanta");
    (*c)["uuid"] = std::string("id-\"quoted\"");
    return c;
  }

  fs::path old_, dir_;
  int savedStdout_ = -1;
  // Bound to descriptor numbers, not to what is open behind them, so a capture made later still
  // redirects these sinks.
  kv::output::FdSink stdout_{STDOUT_FILENO}, stderr_{STDERR_FILENO};
  // Declared after the two sinks because members are initialised in that order and this one is
  // built from them.
  kv::output::Output terminal_{stdout_, stderr_, {.outTerminal = true, .errTerminal = true}};
};

}  // namespace

// Without -v the terminal gets nothing below fatal; the file keeps what its
// level allows (info and up by default), and no folder is made for nothing.
TEST_F(LoggerTest, WithoutVerboseTheFileKeepsWhatItsLevelAllows) {
  struct Case {
    Level fileLevel;
    std::vector<std::string> kept;  // messages, in order; none: no logs folder
  } cases[] = {
      {Level::Info, {"i", "w", "e"}},
      {Level::Error, {"e"}},
      {Level::Fatal, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fileLevel));
    // Clears the previous case's folder; both the check that no folder exists and the list of
    // messages depend on it.
    fs::remove_all("logs");
    Settings settings;
    settings.fileLevel = c.fileLevel;
    captureStdout();
    auto log = InitLoggerWithOptions(1, false, context(), fastOptions(), settings);
    log->Debug("d");
    log->Info("i");
    log->Warn("w");
    log->Error("e");
    log->Close();
    restoreStdout();
    EXPECT_EQ(stdoutText(), "");
    if (c.kept.empty()) {
      // The log file is opened for the first line that passes the level, so with none the folder
      // is never made.
      EXPECT_FALSE(fs::exists("logs"));
      continue;
    }
    std::vector<std::string> messages;
    std::istringstream lines(slurp("logs/tool.log"));
    for (std::string line; std::getline(lines, line);) {
      // The message is the word between the last space before " {" and the " {" itself. With " {"
      // at 50 and the message "i" at 49, start is 48 and substr(49, 1) returns "i". This works
      // because the messages here contain no spaces.
      const auto end = line.find(" {");
      const auto start = line.rfind(' ', end - 1);
      messages.push_back(line.substr(start + 1, end - start - 1));
    }
    EXPECT_EQ(messages, c.kept) << slurp("logs/tool.log");
  }
}

TEST_F(LoggerTest, DefaultsKeepTheTerminalLineAndWriteItWithoutColourToTheFile) {
  // The first line creates the folder, with its documented mode.
  captureStdout();
  auto log = InitLoggerWithOptions(1, true, context(), fastOptions());
  // The newline in the message is written as it is, so this entry covers two lines. Its own fields
  // come before those of the context.
  log->Debug("two\nlines", {{"count", 3LL}, {"ok", true}});
  log->Info("Building application...");
  restoreStdout();

  std::string console = stdoutText();
  // [time] ESC[0;0;36mDEBUGESC[0m caller(17) message {fields, context}
  std::regex debugLine(
      "^\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\] \x1b\\[0;0;36mDEBUG\x1b\\[0m (\\S+ *) two\nlines "
      "\\{\"count\": 3, \"ok\": true, \"app\": \"korvanta\", \"uuid\": \"id-\\\\\"quoted\\\\\"\"\\}\n");
  std::smatch m;
  // Must stop the test on failure, since the captured caller is read from m below.
  ASSERT_TRUE(std::regex_search(console, m, debugLine)) << console;
  // The group takes in the padding spaces, so this is the width of the column and not of the
  // caller's text.
  EXPECT_GE(m[1].length(), 17);
  EXPECT_TRUE(m[1].str().starts_with("logger/logger_test.cpp:")) << m[1];
  EXPECT_NE(console.find("\x1b[0;0;32mINFO\x1b[0m"), std::string::npos);

  // The file holds the same lines with only the level's colour taken out.
  std::string plain = console;
  for (std::string code : {"\x1b[0;0;36m", "\x1b[0;0;32m", "\x1b[0m"}) {
    // Searches again from the start after each erase until the code is gone, since the reset code
    // occurs once per line.
    for (size_t at; (at = plain.find(code)) != std::string::npos;) plain.erase(at, code.size());
  }
  EXPECT_EQ(slurp("logs/tool.log"), plain);
  EXPECT_EQ(fs::status("logs").permissions() & fs::perms::mask, static_cast<fs::perms>(0744));
}

TEST_F(LoggerTest, ShortCallerIsPaddedToSeventeenColumns) {
  captureStdout();
  // An empty context and no fields: the braces are then left out altogether.
  auto c = std::make_shared<Context>();
  auto log = InitLoggerWithOptions(1, true, c, fastOptions());
  // A location outside any folder of more than a few characters.
  log->Info("msg", {}, std::source_location::current());
  restoreStdout();
  std::string line = stdoutText();
  // Without context entries the line ends right after the message.
  EXPECT_TRUE(line.ends_with(" msg\n")) << line;
  // The caller column starts after the reset code and one space, together 5 characters: ESC, "[",
  // "0", "m" and the space.
  auto levelEnd = line.find("\x1b[0m ") + 5;
  auto msgStart = line.rfind(" msg\n");
  EXPECT_GE(msgStart - levelEnd, 17u);
}

TEST_F(LoggerTest, FailingTerminalGetsRetriedAloneThenFallback) {
  fs::create_directory("logs");
  // Differs from the 0744 the logger gives a folder it creates, so the last check shows that an
  // existing folder keeps its mode.
  fs::permissions("logs", static_cast<fs::perms>(0750));
  // Writing to /dev/full fails with "no space left", while the log file in the folder goes on
  // working.
  captureStdout("/dev/full");
  auto log = InitLoggerWithOptions(1, true, context(), fastOptions());
  log->Info("once");
  restoreStdout();
  // The file took the line on the first attempt and is not written again.
  std::string file = slurp("logs/tool.log");
  // One newline means one line: the retries went to the terminal alone. If they repeated the file
  // as well, the line would appear once per attempt.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1) << file;
  std::string fallback = slurp("logs/fallback.log");
  EXPECT_NE(fallback.find(" once "), std::string::npos);
  EXPECT_EQ(std::count(fallback.begin(), fallback.end(), '\n'), 1);
  EXPECT_EQ(fs::status("logs").permissions() & fs::perms::mask, static_cast<fs::perms>(0750));
}

TEST_F(LoggerTest, OversizedLineIsRefusedFourTimesThenGoesToFallback) {
  // The fallback needs this folder to exist; the next test leaves it out and gets the failure
  // message instead.
  fs::create_directory("logs");
  captureStdout();
  auto opts = fastOptions();
  // A line of 200 characters can't fit even in an empty file, so rotating wouldn't help and the
  // write is refused each time.
  opts.maxSize = 100;
  auto log = InitLoggerWithOptions(1, true, context(), opts);
  log->Info(std::string(200, 'x'));
  restoreStdout();
  std::string out = stdoutText();
  // The first try is followed by three retries, and the number after the slash counts the retries,
  // so the last message reads "attempt 4/3".
  for (int attempt = 1; attempt <= 4; ++attempt) {
    std::string want = "Error writing log (attempt " + std::to_string(attempt) + "/3): write length ";
    EXPECT_NE(out.find(want), std::string::npos) << out;
  }
  EXPECT_NE(out.find("exceeds maximum file size 100"), std::string::npos);
  EXPECT_NE(out.find("Log written to fallback file: logs/fallback.log"), std::string::npos);
  EXPECT_NE(slurp("logs/fallback.log").find(std::string(200, 'x')), std::string::npos);
}

TEST_F(LoggerTest, FallbackWithoutLogsFolderReportsFailure) {
  captureStdout();
  auto opts = fastOptions();
  // The line is refused for its length before a folder is created for it, and the fallback doesn't
  // create one either, so both ways of writing fail.
  opts.maxSize = 10;
  auto log = InitLoggerWithOptions(1, true, context(), opts);
  log->Info("too long for the file");
  restoreStdout();
  EXPECT_NE(stdoutText().find("Failed to write log to fallback file: "), std::string::npos);
}

TEST_F(LoggerTest, FatalWritesLineAndExitsWithStatusOne) {
  // The statement runs in a child process, which Fatal ends. What the child wrote stays on disk,
  // so the parent can read the log afterwards.
  EXPECT_EXIT(
      {
        auto log = InitLoggerWithOptions(1, false, context(), fastOptions());
        log->Fatal("Failed to install: boom");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_NE(slurp("logs/tool.log").find("] FATAL logger/logger_test.cpp:"), std::string::npos);
  EXPECT_NE(slurp("logs/tool.log").find("Failed to install: boom"), std::string::npos);
}

TEST_F(LoggerTest, RotationCompressesBackupsAndKeepsTheNewestTen) {
  fs::create_directory("logs");
  // Eleven old-style backups from the last hour and one from two days ago.
  auto now = std::chrono::system_clock::now();
  // One minute apart, so the names differ and the age order is known: 1 is the newest and 11 the
  // oldest.
  for (int i = 1; i <= 11; ++i) {
    std::ofstream(BackupName("logs/tool.log", now - std::chrono::minutes(i))) << "backup " << i << "\n";
  }
  std::string stale = BackupName("logs/tool.log", now - std::chrono::hours(48));
  std::ofstream(stale) << "stale\n";
  std::ofstream("logs/fallback.log") << "keep\n";

  // At most 64 bytes per file, 10 backups and 24 hours. The first line takes 41 bytes, and a
  // second would make 82, so the file is rotated before it is written.
  RotatingWriter writer({"logs/tool.log", 64, 10, std::chrono::hours(24)});
  ASSERT_TRUE(writer.Write(std::string(40, 'a') + "\n"));
  ASSERT_TRUE(writer.Write(std::string(40, 'b') + "\n"));  // rotates
  // Compressing and removing backups happens apart from the write, so counting before this returns
  // could catch the folder half done.
  writer.WaitForBackupPass();

  int gz = 0, plain = 0;
  for (auto& e : fs::directory_iterator("logs")) {
    std::string name = e.path().filename().string();
    if (name == "tool.log" || name == "fallback.log") continue;
    (name.ends_with(".gz") ? gz : plain)++;
  }
  // Thirteen backups exist after the rotation. The two-day-old one goes for its age, which leaves
  // twelve, and the limit of ten then drops numbers 10 and 11. The new backup and numbers 1 to 9
  // remain.
  EXPECT_EQ(gz, 10);
  // Backups that were lying there uncompressed are compressed too, not just the one made by this
  // rotation.
  EXPECT_EQ(plain, 0);
  EXPECT_FALSE(fs::exists(stale));
  // Both names are checked, because the old backup could also have survived in compressed form.
  EXPECT_FALSE(fs::exists(stale + ".gz"));
  // The fallback file shares the folder but must not be taken for a backup of the log.
  EXPECT_EQ(slurp("logs/fallback.log"), "keep\n");
  EXPECT_EQ(slurp("logs/tool.log"), std::string(40, 'b') + "\n");

  // The rotated file's content survives compression.
  bool found = false;
  for (auto& e : fs::directory_iterator("logs")) {
    if (!e.path().string().ends_with(".gz")) continue;
    gzFile f = gzopen(e.path().c_str(), "rb");
    char buf[128] = {};
    int n = gzread(f, buf, sizeof buf - 1);
    gzclose(f);
    // gzread returns a negative number on error, which must not reach the string's length. The
    // prepared backups hold "backup N", so only the rotated file can match.
    if (n > 0 && std::string(buf, n) == std::string(40, 'a') + "\n") found = true;
  }
  EXPECT_TRUE(found);
}

namespace {

// The messages of the lines in a text, in order; each line's form checked.
std::vector<std::string> messages(const std::string& text, Format form) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (form == Format::JSON) {
      // A line that isn't valid JSON, or has no msg, throws and so fails the test.
      out.push_back(nlohmann::json::parse(line).at("msg").get<std::string>());
    } else {
      // [time] LEVEL (coloured or not) caller message {context}
      static const std::regex textLine(
          "^\\[[^\\]]+\\] (?:\x1b\\[[0-9;]*m)?[A-Z]+(?:\x1b\\[0m)? \\S+ +(\\S+) \\{.*\\}$");
      std::smatch m;
      // EXPECT and not ASSERT, which can't be used in a function that returns a value. After a
      // mismatch m[1] is empty, so the line still shows up in the list as an empty message.
      EXPECT_TRUE(std::regex_match(line, m, textLine)) << line;
      out.push_back(m[1]);
    }
  }
  return out;
}

}  // namespace

TEST_F(LoggerTest, LevelFormatAndOutputDecideWhatReachesTheFileAndTheTerminal) {
  using V = std::vector<std::string>;
  // Each message is a single word, because the text pattern takes everything up to the next space
  // as the message.
  const V all = {"debug-line", "info-line", "warn-line", "error-line"};
  struct Case {
    const char* name;
    bool verbose;
    // The level holds back lines from the file in quiet runs only; with verbose even Level::Fatal
    // lets the debug line through. The output setting still decides which side gets them.
    Settings settings;
    V file, console;  // the messages each receives
  } cases[] = {
      {"info to both, quiet",
       false,
       {Level::Info, Format::Text, Output::Both},
       {"info-line", "warn-line", "error-line"},
       {}},
      {"error to file, quiet", false, {Level::Error, Format::JSON, Output::File}, {"error-line"}, {}},
      {"level is for the file only", false, {Level::Debug, Format::Text, Output::Console}, {}, {}},
      {"verbose writes every level", true, {Level::Error, Format::Text, Output::Both}, all, all},
      {"verbose, file only", true, {Level::Fatal, Format::JSON, Output::File}, all, {}},
      {"verbose, console only", true, {Level::Info, Format::Text, Output::Console}, {}, all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("logs");
    captureStdout();
    auto log = InitLoggerWithOptions(1, c.verbose, context(), fastOptions(), c.settings);
    log->Debug("debug-line");
    log->Info("info-line");
    log->Warn("warn-line");
    log->Error("error-line");
    restoreStdout();
    // Read while the logger is still open, so a line must have reached the file by the time the
    // logging call returns.
    const std::string file = slurp("logs/tool.log"), console = stdoutText();
    EXPECT_EQ(messages(file, c.settings.format), c.file) << file;
    // The terminal is checked as text in each case, as the format setting applies to the file.
    EXPECT_EQ(messages(console, Format::Text), c.console) << console;
    EXPECT_EQ(file.find('\x1b'), std::string::npos) << file;
    // With console output no folder may appear, even when lines were logged.
    EXPECT_EQ(fs::exists("logs"), !c.file.empty());
  }
}

TEST_F(LoggerTest, FileLinesHoldNoEscapeCodesInEitherForm) {
  const std::string coloured = "\x1b[31mred\x1b[0m done";
  for (Format form : {Format::Text, Format::JSON}) {
    fs::remove_all("logs");
    captureStdout();
    // The level would hold back a warning, but verbose is on and lifts that limit for the file.
    auto log = InitLoggerWithOptions(1, true, context(), fastOptions(), {Level::Fatal, form, Output::Both});
    // The second field uses the name of the message's own key. In JSON the message must win and
    // the key appear once, or the line would hold "msg" twice.
    log->Warn(coloured, {{"step", std::string("\x1b[1mbold\x1b[0m")}, {"msg", std::string("not the message")}});
    restoreStdout();
    const std::string file = slurp("logs/tool.log");
    EXPECT_EQ(file.find('\x1b'), std::string::npos) << file;
    EXPECT_NE(stdoutText().find(coloured), std::string::npos);  // the terminal keeps them
    if (form == Format::Text) {
      EXPECT_NE(file.find("] WARN logger/logger_test.cpp:"), std::string::npos) << file;
      EXPECT_NE(file.find(" red done {\"step\": \"bold\""), std::string::npos) << file;
      continue;
    }
    // Parses the whole file as one document, so a second line would throw. The ordered type keeps
    // the keys as written; the plain json type would sort them and hide a wrong order.
    auto j = nlohmann::ordered_json::parse(file);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "caller", "msg", "step", "app", "uuid"}));
    EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(),
                                 std::regex("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}[+-]\\d{2}:\\d{2}")))
        << j["time"];
    EXPECT_EQ(j["level"], "warn");
    EXPECT_TRUE(j["caller"].get<std::string>().starts_with("logger/logger_test.cpp:")) << j["caller"];
    EXPECT_EQ(j["msg"], "red done");
    EXPECT_EQ(j["step"], "bold");
    EXPECT_EQ(j["uuid"], "id-\"quoted\"");
  }
}

TEST_F(LoggerTest, FatalReachesTheTerminalWhateverTheOutput) {
  struct Case {
    Output output;
    bool inFile;
  } cases[] = {{Output::File, true}, {Output::Console, false}};
  for (const auto& c : cases) {
    fs::remove_all("logs");
    // The capture is made inside the child, so the parent's standard output is never redirected
    // and needs no restoring. The child's text is read from stdout.txt afterwards.
    EXPECT_EXIT(
        {
          captureStdout();
          auto log = InitLoggerWithOptions(1, false, context(), fastOptions(), {Level::Error, Format::Text, c.output});
          log->Fatal("Failed to install: boom");
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_NE(stdoutText().find("\x1b[0;0;31mFATAL\x1b[0m"), std::string::npos) << stdoutText();
    // With console output there is no log file; slurp then returns an empty string, the search
    // finds nothing, and both sides are false.
    EXPECT_EQ(slurp("logs/tool.log").find("Failed to install: boom") != std::string::npos, c.inFile);
  }
}

// The terminal's line is coloured only where the output allows colour: a
// file, a pipe, NO_COLOR, TERM=dumb or --no-color get the file's plain line,
// without the message's own escape codes, the fatal line included.
TEST_F(LoggerTest, TheTerminalLineHasNoColourWhereTheOutputAllowsNone) {
  struct Case {
    const char* name;
    kv::output::Facts facts;
    kv::output::Choice choice;
  } cases[] = {
      {"standard output a file", {.errTerminal = true}, {}},
      {"NO_COLOR", {.outTerminal = true, .noColorSet = true}, {}},
      {"TERM=dumb", {.outTerminal = true, .dumbTerminal = true}, {}},
      {"--no-color", {.outTerminal = true}, {.noColor = true}},
      {"plain on a terminal", {.outTerminal = true}, {.mode = kv::output::Mode::Plain}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the logger, which is given its address, so it is destroyed after it.
    kv::output::Output output(stdout_, stderr_, c.facts, c.choice);
    auto options = fastOptions();
    options.output = &output;
    captureStdout();
    auto log = InitLoggerWithOptions(1, true, context(), options);
    log->Warn("\x1b[31mred\x1b[0m done");
    // The child inherits the captured descriptor and its position in the file, so the fatal line
    // lands behind the warning and one text holds both.
    EXPECT_EXIT(log->Fatal("Failed to install: boom"), ::testing::ExitedWithCode(1), "");
    restoreStdout();
    const std::string console = stdoutText();
    EXPECT_NE(console.find("] WARN logger/logger_test.cpp:"), std::string::npos) << console;
    EXPECT_NE(console.find("] FATAL logger/logger_test.cpp:"), std::string::npos) << console;
    EXPECT_EQ(console.find('\x1b'), std::string::npos) << console;
  }
}

// The kinds of sequence end differently. A colour code ends at its letter, but a title runs on to
// BEL or ESC backslash; stopping at the first letter there would leave "itle" in the text. A
// sequence that never ends takes the rest of the string with it.
TEST(StripEscapes, RemovesEverySequenceAndLeavesTheText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\x1b[0;0;32mINFO\x1b[0m", "INFO"},
      {"a\x1b[2J\x1b[Hb", "ab"},                             // clear screen, cursor home
      {"\x1b]0;title\x07text", "text"},                      // window title ended by BEL
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},  // hyperlink ended by ESC backslash
      {"\x1b(Bline", "line"},                                // character set
      {"cut \x1b[31", "cut "},                               // sequence cut off at the end
      {"lone \x1b", "lone "},
      {"┌─ plain ─┐ [0m", "┌─ plain ─┐ [0m"},  // no ESC: untouched
  };
  for (const auto& c : cases) EXPECT_EQ(kv::output::StripEscapes(c.in), c.want) << c.in;
}

// The audit log's chain: appends link each line to the one before, across
// rotated files, and a removed or edited line anywhere is found; secrets
// never reach the command line it keeps.
#include "internal/pkg/audit/audit.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kv::audit {
namespace {

namespace fs = std::filesystem;

class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kv-audit-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    path_ = (dir_ / "log" / "audit.jsonl").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void appendOps(int n, std::size_t rotate = kRotateBytes) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(Append(path_, {{"op", std::to_string(i)}, {"phase", "start"}, {"command", "install"}}, rotate));
      ASSERT_TRUE(Append(path_, {{"op", std::to_string(i)}, {"phase", "end"}, {"result", "ok"}}, rotate));
    }
  }
  std::vector<std::string> linesOf(const std::string& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  void rewrite(const std::string& file, const std::vector<std::string>& lines) {
    std::ofstream out(file, std::ios::trunc);
    for (const auto& l : lines) out << l << "\n";
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(AuditTest, AppendedLinesChainAndPairIntoOperations) {
  appendOps(3);
  auto broken = Verify(path_);
  ASSERT_TRUE(broken);
  EXPECT_FALSE(*broken);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Line::parse(linesOf(path_).front())["prev"], "");
  auto recent = ReadRecent(path_, 50);
  ASSERT_TRUE(recent);
  const auto& ops = recent->operations;
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(OperationJSON(ops[0])["id"], "0");
  EXPECT_EQ(OperationJSON(ops[2])["result"], "ok");
  EXPECT_TRUE(recent->damaged.empty());
  EXPECT_FALSE(recent->cut);
}

TEST_F(AuditTest, ARemovedOrEditedLineIsFoundWhereverItWas) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::string>&)> damage;
    int brokenLine;  // 1-based, in the file that was damaged
  };
  const Case cases[] = {
      {"middle line removed", [](auto& l) { l.erase(l.begin() + 2); }, 3},
      {"first line removed", [](auto& l) { l.erase(l.begin()); }, 1},
      {"line edited", [](auto& l) { l[1].replace(l[1].find("ok"), 2, "no"); }, 3},
      {"line before the last removed", [](auto& l) { l.erase(l.end() - 2); }, 5},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "log");
    appendOps(3);
    auto lines = linesOf(path_);
    c.damage(lines);
    rewrite(path_, lines);
    auto broken = Verify(path_);
    ASSERT_TRUE(broken) << c.name;
    ASSERT_TRUE(*broken) << c.name;
    EXPECT_EQ((*broken)->line, c.brokenLine) << c.name;
    EXPECT_EQ((*broken)->file, path_) << c.name;
  }
}

TEST_F(AuditTest, RotationKeepsEveryFileAndTheChainAcrossThem) {
  appendOps(20, 1024);
  const auto files = Files(path_);
  ASSERT_GE(files.size(), 3u);
  EXPECT_EQ(files.back(), path_);
  auto recent = ReadRecent(path_, 50);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->operations.size(), 20u) << "read back across every rotated file";
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(OperationJSON(recent->operations[i])["id"], std::to_string(i));
    EXPECT_EQ(OperationJSON(recent->operations[i])["result"], "ok");
  }
  auto ok = Verify(path_);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(*ok);

  // The first line of a later file names the last line of the file before.
  auto second = linesOf(files[1]);
  second.erase(second.begin());
  rewrite(files[1], second);
  auto broken = Verify(path_);
  ASSERT_TRUE(broken && *broken);
  EXPECT_EQ((*broken)->file, files[1]);
  EXPECT_EQ((*broken)->line, 1);
}

// Only the names the tool gives its rotated files count: a dated copy or a
// number no rotation reaches is neither parsed as one nor walked up to.
TEST_F(AuditTest, OnlyTheToolsOwnRotationNamesCount) {
  appendOps(6, 400);
  const auto own = Files(path_);
  ASSERT_GE(own.size(), 3u);
  for (const char* stranger : {".99999999999", ".20261216", ".007", ".0", ".1x", ".-1", "-20261216"})
    std::ofstream(path_ + stranger) << "{\"op\": \"x\", \"phase\": \"start\"}\n";
  EXPECT_EQ(Files(path_), own);
  auto recent = ReadRecent(path_, 50);
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->operations.size(), 6u);
  auto broken = Verify(path_);
  ASSERT_TRUE(broken);
  EXPECT_FALSE(*broken);
  // The next rotation follows the tool's own numbers.
  appendOps(3, 400);
  EXPECT_TRUE(fs::exists(path_ + "." + std::to_string(own.size())));
  EXPECT_FALSE(fs::exists(path_ + ".100000000000"));
}

// A crash in the middle of a write leaves a line without its end: the next
// line starts on a line of its own, and the cut one is told without hiding
// any operation.
TEST_F(AuditTest, ALineCutShortStandsAloneAndHidesNothing) {
  appendOps(2);
  std::ofstream(path_, std::ios::app) << R"({"op":"9","phase":"start","comm)";
  appendOps(1);
  const auto lines = linesOf(path_);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[4], R"({"op":"9","phase":"start","comm)");
  EXPECT_TRUE(Line::parse(lines[5], nullptr, false).is_object()) << lines[5];

  auto recent = ReadRecent(path_, 50);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->operations.size(), 3u);
  EXPECT_EQ(OperationJSON(recent->operations[2])["result"], "ok");
  ASSERT_EQ(recent->damaged.size(), 1u);
  EXPECT_EQ(recent->damaged[0].text, lines[4]);

  auto broken = Verify(path_);
  ASSERT_TRUE(broken && *broken);
  EXPECT_EQ((*broken)->line, 5u);
  EXPECT_NE((*broken)->reason.find("cut short"), std::string::npos) << (*broken)->reason;
}

// A crash can also leave the file's end full of zeros, with no line feed:
// appending and reading the last operations read only the log's end, in
// memory far below the size of what is there.
TEST_F(AuditTest, AHugeTailWithoutLineFeedsCostsNeitherMemoryNorTheNextLine) {
  appendOps(2);
  const auto size = fs::file_size(path_);
  fs::resize_file(path_, size + (std::uintmax_t{1} << 30));  // 1 GiB of zeros, held sparse
  // In a child held to 512 MiB of address space: either fails at once if
  // the tail is read whole.
  const auto appendAndRead = [this] {
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = 512u << 20;
    ::setrlimit(RLIMIT_AS, &limit);
    bool ok = static_cast<bool>(Append(path_, {{"op", "late"}, {"phase", "start"}, {"command", "backup"}}));
    ok = ok && static_cast<bool>(Append(path_, {{"op", "late"}, {"phase", "end"}, {"result", "ok"}}));
    auto recent = ReadRecent(path_, 50);
    ok = ok && recent && recent->operations.size() == 1 && recent->cut &&
         OperationJSON(recent->operations[0])["result"] == "ok";
    std::_Exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(appendAndRead(), ::testing::ExitedWithCode(0), "");
  // Past the zeros with a budget that reaches them, the operations before
  // are found too.
  auto all = ReadRecent(path_, 50, {}, std::uint64_t{2} << 30);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->operations.size(), 3u);
  EXPECT_FALSE(all->cut);
}

// Reading from the end stops once the operations asked for are found, and
// passes over those not wanted.
TEST_F(AuditTest, RecentOperationsAreTheLastOnesWanted) {
  appendOps(30);
  auto last = ReadRecent(path_, 5);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->operations.size(), 5u);
  EXPECT_EQ(OperationJSON(last->operations.front())["id"], "25");
  auto even = ReadRecent(path_, 3, [](const Operation& op) {
    return std::stoi(op.start["op"].get<std::string>()) % 2 == 0 ? Take::Yes : Take::No;
  });
  ASSERT_TRUE(even);
  ASSERT_EQ(even->operations.size(), 3u);
  EXPECT_EQ(OperationJSON(even->operations.front())["id"], "24");
  auto upTo = ReadRecent(path_, 50, [](const Operation& op) {
    return op.start["op"].get<std::string>() == "27" ? Take::Stop : Take::Yes;
  });
  ASSERT_TRUE(upTo);
  EXPECT_EQ(upTo->operations.size(), 2u);
}

TEST(RedactTest, SecretsNeverReachTheRecordedCommandLine) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"korvanta", "install", "--offline"}, "korvanta install --offline"},
      {{"korvanta", "app", "compose", "exec", "-e", "MYSQL_PASSWORD=hunter2", "mysql"},
       "korvanta app compose exec -e MYSQL_PASSWORD=*** mysql"},
      {{"korvanta", "x", "--password", "hunter2", "--user", "u"}, "korvanta x --password *** --user u"},
      {{"korvanta", "x", "--registry-token=abc"}, "korvanta x --registry-token=***"},
      {{"korvanta", "x", "https://bob:hunter2@mirror.example/x"}, "korvanta x https://bob:***@mirror.example/x"},
      {{"korvanta", "x", "API_KEY=k1", "PATH=/bin"}, "korvanta x API_KEY=*** PATH=/bin"},
      {{"korvanta", "x", "--mirror=https://bob:hunter2@m.example", "ftp://anon@m.example", "a://:hunter2@h"},
       "korvanta x --mirror=https://bob:***@m.example ftp://anon@m.example a://:***@h"},
      {{"korvanta", "x", "--Private_Key", "hunter2", "--apikeys=z", "--keyring", "k"},
       "korvanta x --Private_Key *** --apikeys=*** --keyring k"},
      {{"korvanta", "x", "MYSQL_PWD=hunter2", "GH_PAT=hunter2", "PATCH=1"},
       "korvanta x MYSQL_PWD=*** GH_PAT=*** PATCH=1"},
      {{"korvanta", "x", "--db-pwd", "hunter2", "--github-pat", "hunter2"}, "korvanta x --db-pwd *** --github-pat ***"},
  };
  for (const auto& [args, want] : cases) {
    const std::string got = RedactCommandLine(args);
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.find("hunter2"), std::string::npos);
  }
}

TEST(WriteProblemTest, AWritableFolderHasNoneAndAMissingParentIsWalkedUp) {
  EXPECT_FALSE(WriteProblem((fs::temp_directory_path() / "kv-never" / "deeper" / "audit.jsonl").string()));
}

}  // namespace
}  // namespace kv::audit

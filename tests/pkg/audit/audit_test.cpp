// The audit log's chain: appends link each line to the one before, across
// rotated files, and a removed or edited line anywhere is found; secrets
// never reach the command line it keeps.
#include "internal/pkg/audit/audit.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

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
  auto lines = ReadAll(path_);
  ASSERT_TRUE(lines);
  EXPECT_EQ((*lines)[0]["prev"], "");
  const auto ops = PairOperations(*lines);
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(OperationJSON(ops[2])["result"], "ok");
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
  auto lines = ReadAll(path_);
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->size(), 40u);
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

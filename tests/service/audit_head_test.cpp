// The audit log's head in the host record: lines cut from the log's end
// leave its chain whole, and only the head kept apart shows they are gone.
#include "internal/service/audit_head.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <vector>

#include "internal/pkg/audit/audit.hpp"
#include "internal/pkg/record/record.hpp"

namespace kv::service {
namespace {

namespace fs = std::filesystem;

class AuditHeadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kv-head-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    record_ = (root_ / "state" / "host.json").string();
    log_ = (root_ / "log" / "audit.jsonl").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  // As every command that changes the host writes its two lines.
  void run(int commands) {
    for (int i = 0; i < commands; ++i) {
      for (const char* phase : {"start", "end"}) {
        auto digest = audit::Append(log_, {{"op", std::to_string(next_)}, {"phase", phase}}, 600);
        ASSERT_TRUE(digest);
        ASSERT_TRUE(KeepAuditHead(record_, log_, *digest));
      }
      ++next_;
    }
  }
  std::optional<audit::Head> head() {
    auto r = record::Load(record_);
    if (!r || !*r || !(*r)->auditHead) return std::nullopt;
    return audit::Head{(*r)->auditHead->sha256, (*r)->auditHead->lines};
  }
  // The log without its last n lines, as an editor would leave it.
  void cutEnd(int n) {
    std::vector<std::string> lines;
    {
      std::ifstream in(log_);
      for (std::string l; std::getline(in, l);) lines.push_back(l);
    }
    lines.resize(lines.size() - n);
    std::ofstream out(log_, std::ios::trunc);
    for (const auto& l : lines) out << l << "\n";
  }

  fs::path root_;
  std::string record_, log_;
  int next_ = 0;
};

TEST_F(AuditHeadTest, LinesCutFromTheEndAreFoundAgainstTheRecordsHead) {
  ASSERT_TRUE(record::Save(record_, record::HostRecord{}));
  run(6);  // across rotated files
  ASSERT_GE(audit::Files(log_).size(), 2u);
  ASSERT_TRUE(head());
  EXPECT_EQ(head()->lines, 12u);
  auto whole = audit::Verify(log_, head());
  ASSERT_TRUE(whole);
  EXPECT_FALSE(*whole) << (*whole)->reason;

  for (int cut : {2, 1}) {
    SCOPED_TRACE(cut);
    const auto kept = head();
    cutEnd(cut);
    auto chainOnly = audit::Verify(log_);
    ASSERT_TRUE(chainOnly);
    EXPECT_FALSE(*chainOnly) << "the chain alone cannot tell";
    auto broken = audit::Verify(log_, kept);
    ASSERT_TRUE(broken && *broken);
    EXPECT_NE((*broken)->reason.find("removed from its end"), std::string::npos) << (*broken)->reason;
    fs::remove_all(root_ / "log");
    ASSERT_TRUE(record::Save(record_, record::HostRecord{}));
    run(3);
  }
}

// The head starts with the first command that finds a record: the lines
// written before it are counted once; without a record nothing is written.
TEST_F(AuditHeadTest, TheHeadStartsWhereTheRecordDoes) {
  run(2);
  EXPECT_FALSE(fs::exists(record_));
  ASSERT_TRUE(record::Save(record_, record::HostRecord{}));
  run(1);
  ASSERT_TRUE(head());
  EXPECT_EQ(head()->lines, 6u);
  auto whole = audit::Verify(log_, head());
  ASSERT_TRUE(whole);
  EXPECT_FALSE(*whole);
}

// Lines can reach the log without the record hearing of them: a run the host
// lock refused writes only the log, and the lock holder may save a copy of
// the record it read before. The next kept head counts the log again rather
// than counting on from a head that is not the line before.
TEST_F(AuditHeadTest, AHeadThatFellBehindIsCountedAgain) {
  const struct {
    const char* label;
    std::function<void()> between;
  } cases[] = {
      {"lines appended without the record",
       [this] {
         for (const char* phase : {"start", "end"})
           ASSERT_TRUE(audit::Append(log_, {{"op", "refused"}, {"phase", phase}}, 600));
       }},
      {"an older copy of the record saved over it",
       [this] {
         auto older = record::Load(record_);
         ASSERT_TRUE(older && *older);
         run(1);
         ASSERT_TRUE(record::Save(record_, **older));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root_ / "log");
    ASSERT_TRUE(record::Save(record_, record::HostRecord{}));
    run(2);
    c.between();
    run(1);
    auto total = audit::CountLines(log_);
    ASSERT_TRUE(total && head());
    EXPECT_EQ(head()->lines, *total);
    auto whole = audit::Verify(log_, head());
    ASSERT_TRUE(whole);
    EXPECT_FALSE(*whole) << (*whole)->reason;
    const auto kept = head();
    cutEnd(1);
    auto broken = audit::Verify(log_, kept);
    ASSERT_TRUE(broken && *broken);
  }
}

}  // namespace
}  // namespace kv::service

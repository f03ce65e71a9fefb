// Resuming: from the record and the files an earlier run left, after a
// failure or a kill -9.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "internal/pkg/downloader/downloader.hpp"
#include "internal/pkg/downloader/record.hpp"
#include "tests/pkg/downloader/fixture.hpp"
#include "tests/support/own_program.hpp"

extern char** environ;

namespace kv::downloader {
namespace {

using namespace kv::downloader::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ResumeTest : public DownloaderTest {};

// A record as an earlier run would have left it.
std::string recordFor(const std::string& url, const std::string& targetPath, const std::string& workDir,
                      std::int64_t total, std::int64_t chunk, const std::vector<bool>& completed) {
  ProgressFile r;
  r.url = url;
  r.targetPath = targetPath;
  r.totalSize = total;
  r.chunkSize = chunk;
  for (int i = 0; static_cast<std::int64_t>(i) * chunk < total; ++i) {
    const std::int64_t start = i * chunk;
    r.chunks.push_back(Chunk{url, start, std::min(start + chunk, total) - 1, i,
                             workDir + "/" + partFileName(url, targetPath, i), completed[size_t(i)]});
  }
  r.startTime = r.lastUpdate = std::chrono::system_clock::now() - 1h;
  return encodeRecord(r);
}

TEST_F(ResumeTest, ResumesFromTheRecordWithoutProbingAndFetchesOnlyWhatIsMissing) {
  const std::string body = patternBytes(2500, 12);
  TestServer server(body, TestServer::Mode::Good);
  // The record's plan (chunks of 1000) wins over the 600 asked for now. Part 0
  // is whole, part 1 vanished although the record counts it, part 2 is pending.
  makeWorkDir();
  writeFile(inWorkDir(part(server.url(), 0)), body.substr(0, 1000));
  writeFile(inWorkDir(recordFileName(server.url(), target())),
            recordFor(server.url(), target(), workDir(), 2500, 1000, {true, true, false}));
  auto d = make(server.url(), target(), {WithChunkSize(600), WithExpectedHash(md5Hex(body))});
  ASSERT_TRUE(d);
  auto done = d->Download();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(readFile(target()), body);
  EXPECT_THAT(out_.str(), StartsWith("\n\033[33mResuming previous download...\033[0m\n"));
  EXPECT_EQ(sorted(server.requests()), sorted({"GET /file bytes=1000-1999", "GET /file bytes=2000-2499"}));
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

TEST_F(ResumeTest, RecordsThatDoNotFitArePlannedAfresh) {
  const std::string body = patternBytes(2500, 13);
  TestServer server(body, TestServer::Mode::Good);
  const std::string url = server.url();
  const std::string wd = workDir();
  const struct {
    const char* name;
    std::string record;
  } cases[] = {
      {"another URL", recordFor(server.url("/other"), target(), wd, 2500, 1000, {true, true, true})},
      {"another target", recordFor(url, target("other.bin"), wd, 2500, 1000, {true, true, true})},
      {"parts elsewhere", recordFor(url, target(), "/etc", 2500, 1000, {true, true, true})},
      {"plan that does not add up",
       [&] {
         auto r = *decodeRecord(recordFor(url, target(), wd, 2500, 1000, {true, false, false}));
         r.chunkSize = 600;
         return encodeRecord(r);
       }()},
      {"not JSON", "{\"url\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeWorkDir();
    writeFile(inWorkDir(recordFileName(url, target())), c.record);
    const size_t before = server.requests().size();
    auto d = make(url, target(), {WithChunkSize(1000), WithExpectedHash(md5Hex(body))});
    ASSERT_TRUE(d);
    auto done = d->Download();
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(readFile(target()), body);
    EXPECT_EQ(server.requests().at(before), "HEAD /file");
    EXPECT_EQ(server.requests().size() - before, 4u);
    EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
  }
}

TEST_F(ResumeTest, WholePartLeftByAnEarlierRunIsReused) {
  const std::string body = patternBytes(2500, 14);
  TestServer server(body, TestServer::Mode::Good);
  makeWorkDir();
  writeFile(inWorkDir(part(server.url(), 1)), body.substr(1000, 1000));
  writeFile(inWorkDir(part(server.url(), 2)), "short");  // not whole: fetched again
  auto d = make(server.url(), target(), {WithChunkSize(1000), WithExpectedHash(md5Hex(body))});
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->Download());
  EXPECT_EQ(readFile(target()), body);
  const auto asked = server.requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), "HEAD /file");
  EXPECT_EQ(sorted(requestsSince(server, 1)), sorted({"GET /file bytes=0-999", "GET /file bytes=2000-2499"}));
}

TEST_F(ResumeTest, FailedRunKeepsItsPartsAndRecordForTheNextRun) {
  const std::string body = patternBytes(2500, 15);
  TestServer server(body, TestServer::Mode::TailCutShort);
  writeFile(target(), "previous content");
  auto first = make(server.url(), target(), {WithChunkSize(1000), WithConcurrency(1), WithRetries(1)});
  ASSERT_TRUE(first);
  auto failed = first->Download();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), StartsWith("failed to download chunk 2: "));
  EXPECT_THAT(out_.str(), HasSubstr("\033[31mDownload failed after "));
  // The last chunk broke off half-way: its first half is kept too.
  const std::string url = server.url();
  EXPECT_EQ(leftovers(), sorted({recordFileName(url, target()), part(url, 0), part(url, 1), part(url, 2, ".partial")}));
  EXPECT_EQ(readFile(target()), "previous content");

  server.setMode(TestServer::Mode::Good);
  const size_t before = server.requests().size();
  out_.str("");
  auto second = make(server.url(), target(), {WithChunkSize(1000), WithExpectedHash(md5Hex(body))});
  ASSERT_TRUE(second);
  auto done = second->Download();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(readFile(target()), body);
  EXPECT_THAT(out_.str(), StartsWith("\n\033[33mResuming previous download...\033[0m\n"));
  EXPECT_EQ(requestsSince(server, before), std::vector<std::string>{"GET /file bytes=2250-2499"});
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

// Two downloads to "file.bin" in two folders, from two URLs, share the work
// folder: the second takes none of the first one's parts, and its end
// removes none of them.
TEST_F(ResumeTest, DownloadsOfOtherURLsToTheSameNameKeepApart) {
  const std::string first = patternBytes(2500, 21);
  const std::string second = patternBytes(2500, 22);
  TestServer a(first, TestServer::Mode::TailCutShort);
  TestServer b(second, TestServer::Mode::Good);
  const std::string targetA = target("a/file.bin");
  const std::string targetB = target("b/file.bin");
  std::filesystem::create_directories(tmp_ / "out/a");
  std::filesystem::create_directories(tmp_ / "out/b");

  // The first breaks off in its last chunk, its first two parts whole.
  auto failing = make(a.url(), targetA, {WithChunkSize(1000), WithConcurrency(1), WithRetries(1)});
  ASSERT_TRUE(failing);
  ASSERT_FALSE(failing->Download());

  auto other = make(b.url(), targetB, {WithChunkSize(1000), WithExpectedHash(md5Hex(second))});
  ASSERT_TRUE(other);
  auto done = other->Download();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(readFile(targetB), second);
  EXPECT_EQ(sorted(requestsSince(b, 1)),
            sorted({"GET /file bytes=0-999", "GET /file bytes=1000-1999", "GET /file bytes=2000-2499"}));

  a.setMode(TestServer::Mode::Good);
  const size_t before = a.requests().size();
  auto resumed = make(a.url(), targetA, {WithChunkSize(1000), WithExpectedHash(md5Hex(first))});
  ASSERT_TRUE(resumed);
  done = resumed->Download();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(readFile(targetA), first);
  EXPECT_EQ(requestsSince(a, before), std::vector<std::string>{"GET /file bytes=2250-2499"});
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

// The state a killed run leaves: chunks 0 and 2 whole, chunk 1 cut off with
// some of its bytes in its ".partial" file. One attempt per chunk, so that a
// resumed range answered wrongly must be fetched whole in that same attempt.
TEST_F(ResumeTest, ChunkCutOffByAKilledRunGoesOnFromItsBytes) {
  const std::string body = patternBytes(2500, 23);
  const std::string tail = "bytes=1400-1999";  // after the 400 bytes kept
  const struct {
    const char* name;
    std::string kept;
    bool recorded;  // the killed run left its record
    std::optional<TestServer::Mode> tailAnswer;
    std::vector<std::string> asked;
  } cases[] = {
      {"cut off after 400 bytes", body.substr(1000, 400), true, std::nullopt, {"GET /file " + tail}},
      {"cut off before the rename", body.substr(1000, 1000), true, std::nullopt, {}},
      {"longer than its chunk", patternBytes(1200, 24), true, std::nullopt, {"GET /file bytes=1000-1999"}},
      {"rest answered with another range",
       body.substr(1000, 400),
       true,
       TestServer::Mode::WrongRange,
       {"GET /file " + tail, "GET /file bytes=1000-1999"}},
      {"rest answered with the whole file",
       body.substr(1000, 400),
       true,
       TestServer::Mode::IgnoreRange,
       {"GET /file " + tail, "GET /file bytes=1000-1999"}},
      {"no record to say which range",
       body.substr(1000, 400),
       false,
       std::nullopt,
       {"HEAD /file", "GET /file bytes=1000-1999"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(body, TestServer::Mode::Good);
    if (c.tailAnswer) server.setModeFor(tail, *c.tailAnswer);
    const std::string url = server.url();
    std::filesystem::remove_all(workDir());
    makeWorkDir();
    writeFile(inWorkDir(part(url, 0)), body.substr(0, 1000));
    writeFile(inWorkDir(part(url, 1, ".partial")), c.kept);
    writeFile(inWorkDir(part(url, 2)), body.substr(2000));
    if (c.recorded) {
      writeFile(inWorkDir(recordFileName(url, target())),
                recordFor(url, target(), workDir(), 2500, 1000, {true, false, true}));
    }
    auto d = make(url, target(), {WithChunkSize(1000), WithRetries(1), WithExpectedHash(md5Hex(body))});
    ASSERT_TRUE(d);
    auto done = d->Download();
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(readFile(target()), body);
    EXPECT_EQ(server.requests(), c.asked);
    EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
  }
}

// ---------------------------------------------------------------- kill -9

pid_t spawnFetch(const std::vector<std::string>& args, const std::string& tmpdir, const std::string& log) {
  const char* build = std::getenv("KV_BUILD_DIR");
  const auto cmd = kv::testing::OwnProgram(
      {.program = (build != nullptr ? std::string(build) : std::string(".")) + "/bench/fetch", .args = args});
  const std::string& program = cmd.program;
  std::vector<std::string> all = {program};
  all.insert(all.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = {"TMPDIR=" + tmpdir};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("TMPDIR=")) continue;
    envStore.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

std::vector<bool> completedInRecord(const std::string& path) {
  std::vector<bool> done;
  auto r = decodeRecord(readFile(path));
  if (r) {
    for (const Chunk& c : r->chunks) done.push_back(c.Completed);
  }
  return done;
}

// A bench/fetch of the slow file on two connections, killed half-way.
class KilledFetchTest : public ResumeTest {
 protected:
  static constexpr std::int64_t kChunk = 128 * 1024;  // 8 chunks, each about a second on its connection
  static constexpr size_t kChunks = 8;

  std::string url() const { return nginx_->url("/slow/big.bin"); }

  // Bytes of each chunk in the work folder, whole or cut off; -1: no file.
  std::vector<std::int64_t> held() const {
    std::vector<std::int64_t> bytes(kChunks, -1);
    for (size_t i = 0; i < kChunks; ++i) {
      struct stat st {};
      if (::stat(inWorkDir(part(url(), int(i))).c_str(), &st) == 0 && st.st_size == kChunk) {
        bytes[i] = kChunk;
      } else if (::stat(inWorkDir(part(url(), int(i), ".partial")).c_str(), &st) == 0) {
        bytes[i] = st.st_size;
      }
    }
    return bytes;
  }
  static std::int64_t chunksWhere(const std::vector<std::int64_t>& bytes, bool (*pred)(std::int64_t)) {
    return std::count_if(bytes.begin(), bytes.end(), pred);
  }
  static bool cutOff(std::int64_t n) { return n > 0 && n < kChunk; }
  static bool whole(std::int64_t n) { return n == kChunk; }
  static bool empty(std::int64_t n) { return n == 0; }

  // Kills the fetch once two chunks are recorded and another is part-way in,
  // but not while a chunk's request is out with none of its bytes in yet:
  // nothing would tell whether nginx saw it. Returns the bytes held then.
  std::vector<std::int64_t> killHalfWay(pid_t child) {
    const std::string recordPath = inWorkDir(recordFileName(url(), target()));
    for (int i = 0; i < 3000; ++i) {
      const auto done = completedInRecord(recordPath);
      const auto now = held();
      if (std::count(done.begin(), done.end(), true) >= 2 && chunksWhere(now, cutOff) > 0 &&
          chunksWhere(now, empty) == 0) {
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    int status = 0;
    EXPECT_EQ(::kill(child, SIGKILL), 0);
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status)) << readFile(tmp_ / "fetch.log");
    return held();
  }

  // nginx logs a throttled request only after its pause has run out, which
  // can be after the client had the whole range or was killed: waits for the
  // lines of the killed run's requests, so that every line from the count
  // returned on is the second run's.
  size_t awaitLogOfKilledRun(const std::vector<std::int64_t>& atKill) const {
    for (int wait = 0; wait < 1000; ++wait) {
      const auto log = nginx_->accessLog();
      bool all = true;
      for (size_t i = 0; i < kChunks; ++i) {
        const std::string asked = fmt::format("GET /slow/big.bin bytes={}-{} ", i * kChunk, (i + 1) * kChunk - 1);
        auto seen = [&](const std::string& line) { return line.starts_with(asked); };
        if (atKill[i] > 0 && std::none_of(log.begin(), log.end(), seen)) all = false;
      }
      if (all) return log.size();
      std::this_thread::sleep_for(10ms);
    }
    return nginx_->accessLog().size();
  }

  // Bytes asked for per chunk in the log from line `from` on; a range that
  // starts among the bytes held at the kill fails the test.
  std::vector<std::int64_t> askedSince(size_t from, const std::vector<std::int64_t>& atKill) const {
    const auto log = nginx_->accessLog();
    std::vector<std::int64_t> asked(kChunks, 0);
    for (auto line = log.begin() + static_cast<std::ptrdiff_t>(from); line != log.end(); ++line) {
      long long first = 0, last = 0;
      if (std::sscanf(line->c_str(), "GET /slow/big.bin bytes=%lld-%lld 206", &first, &last) != 2 ||
          first / kChunk != last / kChunk || first / kChunk >= std::int64_t(kChunks)) {
        ADD_FAILURE() << "not one range of one chunk: " << *line;
        continue;
      }
      const size_t i = static_cast<size_t>(first / kChunk);
      EXPECT_GE(first, std::int64_t(i) * kChunk + std::max<std::int64_t>(0, atKill[i])) << "asked again: " << *line;
      asked[i] += last - first + 1;
    }
    return asked;
  }
};

TEST_F(KilledFetchTest, ResumesAskingOnlyForWhatWasMissingAndEndsWithTheRightDigest) {
  const std::string md5 = md5Hex(slowBody());
  const pid_t child =
      spawnFetch({url(), target(), "--workers", "2", "--chunk-size", std::to_string(kChunk), "--md5", md5},
                 tmp_ / "tmp", tmp_ / "fetch.log");
  ASSERT_GT(child, 0);
  const std::vector<std::int64_t> atKill = killHalfWay(child);
  ASSERT_GE(chunksWhere(atKill, whole), 2) << ::testing::PrintToString(atKill);
  ASSERT_LT(chunksWhere(atKill, whole), std::int64_t(kChunks)) << ::testing::PrintToString(atKill);
  ASSERT_GT(chunksWhere(atKill, cutOff), 0) << ::testing::PrintToString(atKill);
  EXPECT_FALSE(exists(target()));
  const size_t logBefore = awaitLogOfKilledRun(atKill);

  auto d = make(url(), target(), {WithConcurrency(5), WithChunkSize(kChunk), WithExpectedHash(md5)});
  ASSERT_TRUE(d);
  auto done = d->Download();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(md5Hex(readFile(target())), md5);
  EXPECT_THAT(out_.str(), StartsWith("\n\033[33mResuming previous download...\033[0m\n"));
  // Every byte missing was asked for once, none held: of a whole chunk
  // nothing, of a chunk cut off only its tail.
  const std::vector<std::int64_t> asked = askedSince(logBefore, atKill);
  for (size_t i = 0; i < kChunks; ++i) {
    EXPECT_EQ(asked[i], kChunk - std::max<std::int64_t>(0, atKill[i])) << "chunk " << i;
  }
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

}  // namespace
}  // namespace kv::downloader

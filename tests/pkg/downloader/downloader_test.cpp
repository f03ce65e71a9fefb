#include "internal/pkg/downloader/downloader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/pkg/downloader/record.hpp"
#include "tests/pkg/downloader/servers.hpp"
#include "tests/support/own_program.hpp"

extern char** environ;

namespace kv::downloader {
namespace {

using namespace std::chrono_literals;
using namespace kv::downloader::testing;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Bytes per second per connection. nginx sends each response's first 64 KiB
// at once, so only ranges well above that are really held back.
constexpr long kSlowRate = 64 * 1024;

// Files nginx serves, by name: "<size>.bin" with patterned content.
const size_t kSizes[] = {1, 1000, 1001, 4321, 2621440};

class DownloaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx_ = new Nginx(kSlowRate);
    if (!nginx_->running()) return;
    for (size_t size : kSizes) {
      writeFile(nginx_->root() + fmt::format("/{}.bin", size), patternBytes(size, unsigned(size)));
    }
    writeFile(nginx_->root() + "/empty.bin", "");
    writeFile(nginx_->root() + "/slow/big.bin", slowBody());
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  static std::string slowBody() { return patternBytes(1 << 20, 77); }

  void SetUp() override {
    ASSERT_TRUE(nginx_->running()) << nginx_->startError();
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) savedTmp_ = old;
    std::filesystem::create_directories(tmp_ / "tmp");
    std::filesystem::create_directories(tmp_ / "out");
    setenv("TMPDIR", (tmp_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    if (savedTmp_) {
      setenv("TMPDIR", savedTmp_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  std::string workDir() const { return tmp_ / "tmp/korvanta-downloads"; }
  std::string target(const std::string& name = "file.bin") const { return tmp_ / ("out/" + name); }

  // A downloader with quick retries whose view is captured in out_.
  std::unique_ptr<Downloader> make(const std::string& url, const std::string& targetPath,
                                   std::vector<Option> extra = {}) {
    std::vector<Option> options = {WithRetryPause(10ms), WithOutput(&out_)};
    options.insert(options.end(), extra.begin(), extra.end());
    auto d = NewDownloader(url, targetPath, options);
    EXPECT_TRUE(d) << d.error().message();
    return d ? std::move(*d) : nullptr;
  }

  // Names left in the work folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(workDir())) return names;
    for (const auto& e : std::filesystem::directory_iterator(workDir())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static Nginx* nginx_;
  TempDir tmp_;
  std::optional<std::string> savedTmp_;
  std::ostringstream out_;
};

Nginx* DownloaderTest::nginx_ = nullptr;

// ---------------------------------------------------------------- good paths

TEST_F(DownloaderTest, FetchesFilesOfEveryShapeAndChecksThem) {
  const struct {
    size_t size;
    std::int64_t chunk;
    int workers;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  } cases[] = {
      {1, 1000, 5, {{0, 0}}},
      {1000, 1000, 5, {{0, 999}}},                // exactly one chunk
      {1001, 1000, 5, {{0, 999}, {1000, 1000}}},  // one byte more: a second chunk of one byte
      {4321, 1000, 2, {{0, 999}, {1000, 1999}, {2000, 2999}, {3000, 3999}, {4000, 4320}}},
      {4321, 100000, 50, {{0, 4320}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes in chunks of {}", c.size, c.chunk));
    const std::string body = patternBytes(c.size, unsigned(c.size));
    const std::string path = target(fmt::format("{}-{}.bin", c.size, c.chunk));
    auto d = make(nginx_->url(fmt::format("/{}.bin", c.size)), path,
                  {WithConcurrency(c.workers), WithChunkSize(c.chunk), WithRetries(3), WithExpectedHash(md5Hex(body))});
    ASSERT_TRUE(d);
    auto done = d->Download();
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(readFile(path), body);
    std::vector<std::pair<std::int64_t, std::int64_t>> got;
    for (const Chunk& ch : d->Chunks()) got.emplace_back(ch.Start, ch.End);
    EXPECT_EQ(got, c.ranges);
    EXPECT_EQ(d->TotalSize(), static_cast<std::int64_t>(c.size));
    EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
    EXPECT_FALSE(exists(path + ".download"));
  }
}

TEST_F(DownloaderTest, DigestIsComparedWithoutRegardToCase) {
  const std::string body = patternBytes(4321, 4321);
  std::string upper = md5Hex(body);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto d = make(nginx_->url("/4321.bin"), target(), {WithChunkSize(1000), WithExpectedHash(upper)});
  ASSERT_TRUE(d);
  auto done = d->Download();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(readFile(target()), body);
}

TEST_F(DownloaderTest, FollowsRedirects) {
  const std::string body = patternBytes(4321, 4321);
  auto d = make(nginx_->url("/moved/4321.bin"), target(), {WithChunkSize(1000), WithExpectedHash(md5Hex(body))});
  ASSERT_TRUE(d);
  auto done = d->Download();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(readFile(target()), body);
  EXPECT_THAT(nginx_->accessLog(), Contains("GET /moved/4321.bin bytes=1000-1999 302"));
  EXPECT_THAT(nginx_->accessLog(), Contains("GET /4321.bin bytes=1000-1999 206"));
}

// The standard proxy variables are honoured: with http_proxy set, both the
// size probe and the ranges go to the proxy, which here serves them itself.
TEST_F(DownloaderTest, GoesThroughTheProxyFromTheEnvironment) {
  const std::string body = patternBytes(2500, 16);
  TestServer proxy(body, TestServer::Mode::Good);
  const char* had = std::getenv("http_proxy");
  const std::optional<std::string> saved = had ? std::optional<std::string>(had) : std::nullopt;
  setenv("http_proxy", proxy.url("").c_str(), 1);
  auto d = make("http://mirror.invalid/x86_64/jq", target(), {WithChunkSize(1000), WithExpectedHash(md5Hex(body))});
  ASSERT_TRUE(d);
  auto done = d->Download();
  if (saved) {
    setenv("http_proxy", saved->c_str(), 1);
  } else {
    unsetenv("http_proxy");
  }
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(readFile(target()), body);
  auto asked = proxy.requests();
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"GET http://mirror.invalid/x86_64/jq bytes=0-999",
                                             "GET http://mirror.invalid/x86_64/jq bytes=1000-1999",
                                             "GET http://mirror.invalid/x86_64/jq bytes=2000-2499",
                                             "HEAD http://mirror.invalid/x86_64/jq"}));
}

TEST_F(DownloaderTest, DrawsTheViewForEveryChunk) {
  auto d = make(nginx_->url("/4321.bin"), target(), {WithChunkSize(1000), WithConcurrency(2)});
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->Download());
  const std::string view = out_.str();
  EXPECT_THAT(view, StartsWith("\n\033[36mDownload Information\033[0m\n"));
  EXPECT_THAT(view, HasSubstr("File: \033[34mfile.bin\033[0m\nSize: 4.2 KB\nChunks: 5 \u00d7 1000 B\n"
                              "Threads: 2\n"));
  for (int done = 1; done <= 5; ++done) {
    EXPECT_THAT(view, HasSubstr(fmt::format("Chunks:\033[0m {}/5 complete\n", done)));
  }
  EXPECT_THAT(view, HasSubstr(" 100.0%\n"));
  EXPECT_THAT(view, HasSubstr("\033[32mDownload completed in "));
  EXPECT_THAT(view, Not(HasSubstr("Resuming")));
}

// Five chunks on three connections: the last two chunks are cut into three
// pieces, in proportion to their lengths, so that all three connections work
// to the end.
TEST_F(DownloaderTest, LastChunksAreSharedByAllConnections) {
  const std::string body = patternBytes(2621440, 2621440);
  auto d = make(nginx_->url("/2621440.bin"), target(),
                {WithConcurrency(3), WithChunkSize(524288), WithExpectedHash(md5Hex(body))});
  ASSERT_TRUE(d);
  auto done = d->Download();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(readFile(target()), body);
  const auto log = nginx_->accessLog();
  for (const char* range :
       {"0-524287", "524288-1048575", "1048576-1572863", "1572864-1835007", "1835008-2097151", "2097152-2621439"}) {
    EXPECT_THAT(log, Contains(fmt::format("GET /2621440.bin bytes={} 206", range)));
  }
  EXPECT_THAT(log, Not(Contains("GET /2621440.bin bytes=1572864-2097151 206")));
  EXPECT_EQ(d->Chunks().size(), 5u);
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

TEST_F(DownloaderTest, FailedPieceFailsItsChunkAndLeavesNoPartOfIt) {
  const std::string body = patternBytes(2621440, 3);
  TestServer server(body, TestServer::Mode::TailCutShort);
  // Two connections: the last chunk is fetched as two pieces, the second of
  // which always breaks off.
  auto d = make(server.url(), target(), {WithConcurrency(2), WithChunkSize(524288), WithRetries(2)});
  ASSERT_TRUE(d);
  auto done = d->Download();
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().message(), StartsWith("failed to download chunk 4: "));
  const auto asked = server.requests();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), std::string("GET /file bytes=2097152-2359295")), 1);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), std::string("GET /file bytes=2359296-2621439")), 2);
  EXPECT_EQ(leftovers(), (std::vector<std::string>{recordFileName(server.url(), target()), "file.bin.part0",
                                                   "file.bin.part1", "file.bin.part2", "file.bin.part3"}));
}

// ---------------------------------------------------------------- bad answers

TEST_F(DownloaderTest, SizeProbeFailures) {
  TestServer noLength(patternBytes(100, 1), TestServer::Mode::NoLength);
  const struct {
    std::string url;
    std::string want;
  } cases[] = {
      {nginx_->url("/missing.bin"), "failed to get file size: unexpected HTTP status 404"},
      {nginx_->url("/empty.bin"), "invalid file size: 0"},
      {noLength.url(), "invalid file size: -1"},
      {fmt::format("http://127.0.0.1:{}/x", freePort()), "failed to get file size: "},
  };
  for (const auto& c : cases) {
    auto d = make(c.url, target());
    ASSERT_TRUE(d);
    auto done = d->Download();
    ASSERT_FALSE(done) << c.url;
    EXPECT_THAT(done.error().message(), StartsWith(c.want)) << c.url;
    EXPECT_FALSE(exists(target())) << c.url;
    EXPECT_TRUE(leftovers().empty()) << c.url;
  }
}

TEST_F(DownloaderTest, BadRangeAnswersFailEveryAttemptAndLeaveNoPart) {
  const std::string body = patternBytes(2500, 9);
  const struct {
    TestServer::Mode mode;
    std::string cause;
  } cases[] = {
      {TestServer::Mode::IgnoreRange, "server doesn't support range requests"},
      {TestServer::Mode::WrongRange, "unexpected Content-Range \"bytes 1-1000/2500\" for bytes=0-999"},
      {TestServer::Mode::CutShort, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    TestServer server(body, c.mode);
    writeFile(target(), "previous content");
    auto d = make(server.url(), target(), {WithChunkSize(1000), WithConcurrency(1), WithRetries(2)});
    ASSERT_TRUE(d);
    auto done = d->Download();
    ASSERT_FALSE(done);
    // One worker: the first chunk fails both attempts and the worker stops.
    EXPECT_THAT(done.error().message(), StartsWith("failed to download chunk 0: " + c.cause));
    const auto asked = server.requests();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), std::string("GET /file bytes=0-999")), 2);
    EXPECT_EQ(readFile(target()), "previous content");
    EXPECT_FALSE(exists(target() + ".download"));
    EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
  }
}

TEST_F(DownloaderTest, CutShortBodyIsRetriedAndThenSucceeds) {
  const std::string body = patternBytes(2500, 10);
  TestServer server(body, TestServer::Mode::FirstCutShort);
  auto d = make(server.url(), target(), {WithChunkSize(1000), WithRetries(2), WithExpectedHash(md5Hex(body))});
  ASSERT_TRUE(d);
  auto done = d->Download();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(readFile(target()), body);
  const auto asked = server.requests();
  for (const char* range : {"bytes=0-999", "bytes=1000-1999", "bytes=2000-2499"}) {
    EXPECT_EQ(std::count(asked.begin(), asked.end(), std::string("GET /file ") + range), 2) << range;
  }
}

TEST_F(DownloaderTest, StalledTransferFailsInsteadOfHanging) {
  TestServer server(patternBytes(2000, 11), TestServer::Mode::Stall);
  auto d = make(server.url(), target(), {WithChunkSize(1000), WithRetries(1), WithStallLimits(5s, 1024, 1s)});
  ASSERT_TRUE(d);
  auto done = d->Download();
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().message(), AllOf(StartsWith("failed to download chunk "), HasSubstr("Operation too slow")));
}

TEST_F(DownloaderTest, DigestMismatchDiscardsThePartsSoTheNextRunStartsAfresh) {
  const std::string body = patternBytes(4321, 4321);
  const std::string wrong = "0123456789abcdef0123456789abcdef";
  writeFile(target(), "previous content");
  auto d = make(nginx_->url("/4321.bin"), target(), {WithChunkSize(1000), WithExpectedHash(wrong)});
  ASSERT_TRUE(d);
  auto done = d->Download();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), fmt::format("hash mismatch: expected {}, got {}", wrong, md5Hex(body)));
  EXPECT_EQ(readFile(target()), "previous content");
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
  EXPECT_FALSE(exists(target() + ".download"));
}

// ---------------------------------------------------------------- resuming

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
                             workDir + "/" + partFileName(targetPath, i), completed[size_t(i)]});
  }
  r.startTime = r.lastUpdate = std::chrono::system_clock::now() - 1h;
  return encodeRecord(r);
}

TEST_F(DownloaderTest, ResumesFromTheRecordWithoutProbingAndFetchesOnlyWhatIsMissing) {
  const std::string body = patternBytes(2500, 12);
  TestServer server(body, TestServer::Mode::Good);
  // The record's plan (chunks of 1000) wins over the 600 asked for now. Part 0
  // is whole, part 1 vanished although the record counts it, part 2 is pending.
  std::filesystem::create_directories(workDir());
  ::chmod(workDir().c_str(), 0700);
  writeFile(workDir() + "/file.bin.part0", body.substr(0, 1000));
  writeFile(workDir() + "/" + recordFileName(server.url(), target()),
            recordFor(server.url(), target(), workDir(), 2500, 1000, {true, true, false}));
  auto d = make(server.url(), target(), {WithChunkSize(600), WithExpectedHash(md5Hex(body))});
  ASSERT_TRUE(d);
  auto done = d->Download();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(readFile(target()), body);
  EXPECT_THAT(out_.str(), StartsWith("\n\033[33mResuming previous download...\033[0m\n"));
  auto asked = server.requests();
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"GET /file bytes=1000-1999", "GET /file bytes=2000-2499"}));
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

TEST_F(DownloaderTest, RecordsThatDoNotFitArePlannedAfresh) {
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
    std::filesystem::create_directories(wd);
    ::chmod(wd.c_str(), 0700);
    writeFile(wd + "/" + recordFileName(url, target()), c.record);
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

TEST_F(DownloaderTest, WholePartLeftByAnEarlierRunIsReused) {
  const std::string body = patternBytes(2500, 14);
  TestServer server(body, TestServer::Mode::Good);
  std::filesystem::create_directories(workDir());
  ::chmod(workDir().c_str(), 0700);
  writeFile(workDir() + "/file.bin.part1", body.substr(1000, 1000));
  writeFile(workDir() + "/file.bin.part2", "short");  // not whole: fetched again
  auto d = make(server.url(), target(), {WithChunkSize(1000), WithExpectedHash(md5Hex(body))});
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->Download());
  EXPECT_EQ(readFile(target()), body);
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{"HEAD /file", "GET /file bytes=0-999", "GET /file bytes=2000-2499"}));
}

TEST_F(DownloaderTest, FailedRunKeepsItsPartsAndRecordForTheNextRun) {
  const std::string body = patternBytes(2500, 15);
  TestServer server(body, TestServer::Mode::TailCutShort);
  writeFile(target(), "previous content");
  auto first = make(server.url(), target(), {WithChunkSize(1000), WithConcurrency(1), WithRetries(1)});
  ASSERT_TRUE(first);
  auto failed = first->Download();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), StartsWith("failed to download chunk 2: "));
  EXPECT_THAT(out_.str(), HasSubstr("\033[31mDownload failed after "));
  EXPECT_EQ(leftovers(),
            (std::vector<std::string>{recordFileName(server.url(), target()), "file.bin.part0", "file.bin.part1"}));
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
  const auto asked = server.requests();
  EXPECT_EQ(std::vector<std::string>(asked.begin() + static_cast<std::ptrdiff_t>(before), asked.end()),
            std::vector<std::string>{"GET /file bytes=2000-2499"});
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

// ---------------------------------------------------------------- the work folder

TEST_F(DownloaderTest, WorkFolderIsPrivate) {
  auto d = make(nginx_->url("/1.bin"), target());
  ASSERT_TRUE(d);
  struct stat st {};
  ASSERT_EQ(::lstat(workDir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(DownloaderTest, UnsafeWorkFolderIsRefused) {
  const std::string wd = workDir();
  const std::string elsewhere = tmp_ / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);
  const struct {
    const char* name;
    std::function<bool()> plant;  // false: cannot be set up here
    std::string why;
  } cases[] = {
      {"symbolic link", [&] { return ::symlink(elsewhere.c_str(), wd.c_str()) == 0; }, "it is not a directory"},
      {"regular file",
       [&] {
         writeFile(wd, "");
         return true;
       },
       "it is not a directory"},
      {"writable by others", [&] { return ::mkdir(wd.c_str(), 0700) == 0 && ::chmod(wd.c_str(), 0777) == 0; },
       "others may write into it (mode 0777)"},
      {"owned by another user",
       [&] { return ::geteuid() == 0 && ::mkdir(wd.c_str(), 0700) == 0 && ::chown(wd.c_str(), 65534, 65534) == 0; },
       "it is owned by uid 65534"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(wd);
    if (!c.plant()) continue;
    auto d = NewDownloader(nginx_->url("/1.bin"), target(), {WithOutput(nullptr)});
    ASSERT_FALSE(d);
    EXPECT_THAT(d.error().message(),
                AllOf(StartsWith("failed to create temp directory: refusing to use " + wd), HasSubstr(c.why)));
  }
  std::filesystem::remove_all(wd);
  // An unusable TMPDIR is reported as the folder that cannot be created.
  writeFile(tmp_ / "a-file", "");
  setenv("TMPDIR", (tmp_ / "a-file").c_str(), 1);
  auto d = NewDownloader(nginx_->url("/1.bin"), target(), {WithOutput(nullptr)});
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error().message(), StartsWith("failed to create temp directory: "));
}

TEST_F(DownloaderTest, PlantedLinksAreNeverFollowed) {
  // One byte, the length of the second part: a link followed when sizing the
  // parts would pass for a whole part.
  const std::string victim = tmp_ / "victim";
  writeFile(victim, "!");
  const std::string body = patternBytes(1001, 1001);
  const std::string url = nginx_->url("/1001.bin");
  std::filesystem::create_directories(workDir());
  ::chmod(workDir().c_str(), 0700);
  const std::string record = recordFileName(url, target());
  for (const std::string& name : {std::string("file.bin.part0"), std::string("file.bin.part0.partial"),
                                  std::string("file.bin.part1"), record, record + ".tmp"}) {
    ASSERT_EQ(::symlink(victim.c_str(), (workDir() + "/" + name).c_str()), 0) << name;
  }
  ASSERT_EQ(::symlink(victim.c_str(), (target() + ".download").c_str()), 0);
  auto d = make(url, target(), {WithChunkSize(1000), WithExpectedHash(md5Hex(body))});
  ASSERT_TRUE(d);
  auto done = d->Download();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(readFile(victim), "!");
  EXPECT_EQ(readFile(target()), body);
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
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

TEST_F(DownloaderTest, KilledDownloadResumesAndEndsWithTheRightDigest) {
  const std::string body = slowBody();
  const std::string url = nginx_->url("/slow/big.bin");
  const std::string md5 = md5Hex(body);
  constexpr std::int64_t kChunk = 128 * 1024;  // 8 chunks, each about a second on its connection
  constexpr int kChunks = 8;
  const std::string recordPath = workDir() + "/" + recordFileName(url, target());

  const pid_t child =
      spawnFetch({url, target(), "--workers", "2", "--chunk-size", std::to_string(kChunk), "--md5", md5}, tmp_ / "tmp",
                 tmp_ / "fetch.log");
  ASSERT_GT(child, 0);
  // Half-way enough: a few chunks recorded, most still to come.
  std::vector<bool> atKill;
  for (int i = 0; i < 3000; ++i) {
    atKill = completedInRecord(recordPath);
    if (std::count(atKill.begin(), atKill.end(), true) >= 2) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << readFile(tmp_ / "fetch.log");
  atKill = completedInRecord(recordPath);
  const auto fetchedBefore = std::count(atKill.begin(), atKill.end(), true);
  ASSERT_GE(fetchedBefore, 2);
  ASSERT_LT(fetchedBefore, kChunks);
  EXPECT_FALSE(exists(target()));
  auto rangeLine = [&](size_t i) {
    return fmt::format("GET /slow/big.bin bytes={}-{} 206", i * kChunk, (i + 1) * kChunk - 1);
  };
  // nginx logs a throttled request only after its pause has run out, which
  // can be after the client had the whole range: wait for those lines, so
  // that everything logged from here on was asked by the second run.
  for (int wait = 0; wait < 1000; ++wait) {
    const auto log = nginx_->accessLog();
    bool all = true;
    for (size_t i = 0; i < atKill.size(); ++i) {
      if (atKill[i] && std::find(log.begin(), log.end(), rangeLine(i)) == log.end()) all = false;
    }
    if (all) break;
    std::this_thread::sleep_for(10ms);
  }
  const size_t logBefore = nginx_->accessLog().size();

  auto d = make(url, target(), {WithConcurrency(5), WithChunkSize(kChunk), WithExpectedHash(md5)});
  ASSERT_TRUE(d);
  auto done = d->Download();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(md5Hex(readFile(target())), md5);
  EXPECT_THAT(out_.str(), StartsWith("\n\033[33mResuming previous download...\033[0m\n"));

  // Nothing recorded before the kill was fetched again; everything else was.
  const auto log = nginx_->accessLog();
  std::vector<std::string> after(log.begin() + static_cast<std::ptrdiff_t>(logBefore), log.end());
  for (size_t i = 0; i < atKill.size(); ++i) {
    const auto times = std::count(after.begin(), after.end(), rangeLine(i));
    if (atKill[i]) {
      EXPECT_EQ(times, 0) << rangeLine(i);
    } else {
      EXPECT_GE(times, 1) << rangeLine(i);
    }
  }
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

}  // namespace
}  // namespace kv::downloader

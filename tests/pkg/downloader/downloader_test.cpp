/*
 * Runs whole downloads against local servers, some of which answer wrongly on purpose, and checks
 * the result from outside. A test builds a downloader for a URL and a target, calls Download(),
 * then compares the error text, the bytes of the target, the files left in the work folder and the
 * requests the server saw. The downloader asks for the size first, fetches the chunks by byte
 * range into the work folder and then produces the target. The tests hold it to two promises: a
 * failed run leaves an earlier target as it was, and pieces of a broken transfer are kept for the
 * next run, while those of a digest mismatch are thrown away.
 */
#include "internal/pkg/downloader/downloader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "internal/pkg/downloader/record.hpp"
#include "tests/pkg/downloader/fixture.hpp"

namespace kv::downloader {
namespace {

using namespace kv::downloader::testing;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// ---------------------------------------------------------------- good paths

TEST_F(DownloaderTest, FetchesFilesOfEveryShapeAndChecksThem) {
  // Both ends of a range are inclusive, as in the HTTP Range header. 4321 bytes in chunks of 1000
  // give four full chunks and a last one, 4000 to 4320, of 321 bytes. Fifty workers for a single
  // chunk must work too.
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
    // The chunk size is part of the name because 4321 bytes are fetched twice; a shared target
    // would let the second round find the file of the first.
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
    // Success removes the parts and the record from the work folder, and the temporary file next
    // to the target must be gone as well.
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
  // The redirect is followed anew for the range request, and the Range header survives the hop:
  // 302 at the old path, 206 at the new one.
  EXPECT_THAT(nginx_->accessLog(), Contains("GET /moved/4321.bin bytes=1000-1999 302"));
  EXPECT_THAT(nginx_->accessLog(), Contains("GET /4321.bin bytes=1000-1999 206"));
}

// The standard proxy variables are honoured: with http_proxy set, both the
// size probe and the ranges go to the proxy, which here serves them itself.
TEST_F(DownloaderTest, GoesThroughTheProxyFromTheEnvironment) {
  const std::string body = patternBytes(2500, 16);
  TestServer proxy(body, TestServer::Mode::Good);
  const char* had = std::getenv("http_proxy");
  // The value is copied because the pointer from getenv() may no longer be valid once setenv()
  // changes the variable.
  const std::optional<std::string> saved = had ? std::optional<std::string>(had) : std::nullopt;
  setenv("http_proxy", proxy.url("").c_str(), 1);
  // Names under .invalid are reserved and never resolve, so this download can succeed only through
  // the proxy.
  auto d = make("http://mirror.invalid/x86_64/jq", target(), {WithChunkSize(1000), WithExpectedHash(md5Hex(body))});
  ASSERT_TRUE(d);
  auto done = d->Download();
  // The variable is put back before the result is checked, because a failing ASSERT leaves the
  // test at once and later tests would still go through the proxy.
  if (saved) {
    setenv("http_proxy", saved->c_str(), 1);
  } else {
    unsetenv("http_proxy");
  }
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(readFile(target()), body);
  auto asked = proxy.requests();
  // Workers run side by side and their requests arrive in any order. Sorting also moves the HEAD
  // request behind the GET requests.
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
  // Sizes use steps of 1024: 4321 / 1024 is 4.2 KB, while 1000 is below the first step and stays
  // in bytes.
  EXPECT_THAT(view, HasSubstr("File: \033[34mfile.bin\033[0m\nSize: 4.2 KB\nChunks: 5 \u00d7 1000 B\n"
                              "Threads: 2\n"));
  // One block per chunk, in order, although workers hand them over unlocked.
  size_t previous = 0;
  for (int done = 1; done <= 5; ++done) {
    const size_t at = view.find(fmt::format("Chunks:\033[0m {}/5 complete\n", done));
    ASSERT_NE(at, std::string::npos) << done;
    EXPECT_GT(at, previous) << done;
    previous = at;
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
  // Five chunks of 524288 bytes make up the file. Chunk 3 is cut in half at 1835008 and chunk 4
  // stays whole, which gives three pieces for three connections.
  for (const char* range :
       {"0-524287", "524288-1048575", "1048576-1572863", "1572864-1835007", "1835008-2097151", "2097152-2621439"}) {
    EXPECT_THAT(log, Contains(fmt::format("GET /2621440.bin bytes={} 206", range)));
  }
  // Chunk 3 must not also be requested as a whole, which would fetch its bytes twice.
  EXPECT_THAT(log, Not(Contains("GET /2621440.bin bytes=1572864-2097151 206")));
  // Pieces are a matter of the transfer only; the list of chunks still has five entries.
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
  // The second attempt goes on from where the first broke off.
  const auto asked = server.requests();
  // Chunk 4 starts at 2097152 and is halved at 2359296. Its second piece breaks off after 131072
  // of 262144 bytes, so the retry starts at 2490368. The count of one also shows that the first
  // piece is not fetched again.
  for (const char* range : {"bytes=2097152-2359295", "bytes=2359296-2621439", "bytes=2490368-2621439"}) {
    EXPECT_EQ(std::count(asked.begin(), asked.end(), std::string("GET /file ") + range), 1) << range;
  }
  const std::string url = server.url();
  // The record and the four whole chunks stay for a later run. Nothing of chunk 4 does, although
  // its first piece arrived complete.
  EXPECT_EQ(leftovers(),
            sorted({recordFileName(url, target()), part(url, 0), part(url, 1), part(url, 2), part(url, 3)}));
}

// ---------------------------------------------------------------- bad answers

TEST_F(DownloaderTest, SizeProbeFailures) {
  // An answer without a length is reported as -1, and a real length of 0 is refused by the same
  // check.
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
    // Only the beginning is compared, because the text after a refused connection comes from below
    // the downloader.
    EXPECT_THAT(done.error().message(), StartsWith(c.want)) << c.url;
    EXPECT_FALSE(exists(target())) << c.url;
    EXPECT_TRUE(leftovers().empty()) << c.url;
  }
}

// Bytes that are not the range asked for never reach a file; those of a
// range cut short are kept and the next attempt asks only for the rest.
TEST_F(DownloaderTest, BadRangeAnswersFailEveryAttemptAndKeepOnlyTheBytesAskedFor) {
  const std::string body = patternBytes(2500, 9);
  const struct {
    TestServer::Mode mode;
    std::string cause;
    std::vector<std::string> asked;
    size_t kept;  // bytes of chunk 0 left for the next run
  } cases[] = {
      {TestServer::Mode::IgnoreRange,
       "server doesn't support range requests",
       {"GET /file bytes=0-999", "GET /file bytes=0-999"},
       0},
      {TestServer::Mode::WrongRange,
       "unexpected Content-Range \"bytes 1-1000/2500\" for bytes=0-999",
       {"GET /file bytes=0-999", "GET /file bytes=0-999"},
       0},
      {TestServer::Mode::CutShort, "", {"GET /file bytes=0-999", "GET /file bytes=500-999"}, 750},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    // Without a fresh work folder, a round could resume from what the previous one left behind.
    std::filesystem::remove_all(workDir());
    TestServer server(body, c.mode);
    writeFile(target(), "previous content");
    // With one worker the requests come in a fixed order, and no other chunk can leave a part
    // behind.
    auto d = make(server.url(), target(), {WithChunkSize(1000), WithConcurrency(1), WithRetries(2)});
    ASSERT_TRUE(d);
    auto done = d->Download();
    ASSERT_FALSE(done);
    // One worker: the first chunk fails both attempts and the worker stops.
    EXPECT_THAT(done.error().message(), StartsWith("failed to download chunk 0: " + c.cause));
    // The first request is the size probe and is skipped. In the cut-short case the first answer
    // brings 500 of 1000 bytes, the second 250 of the remaining 500, which makes the 750 bytes
    // expected on disk.
    EXPECT_EQ(requestsSince(server, 1), c.asked);
    EXPECT_EQ(readFile(target()), "previous content");
    EXPECT_FALSE(exists(target() + ".download"));
    const std::string partial = part(server.url(), 0, ".partial");
    // The record remains after each of these failures; a partial file is expected only when
    // correct bytes arrived.
    std::vector<std::string> left = {recordFileName(server.url(), target())};
    if (c.kept > 0) left.push_back(partial);
    EXPECT_EQ(leftovers(), sorted(left));
    if (c.kept > 0) {
      EXPECT_EQ(readFile(inWorkDir(partial)), body.substr(0, c.kept));
    }
  }
}

TEST_F(DownloaderTest, CutShortBodyIsRetriedFromWhereItBrokeOff) {
  const std::string body = patternBytes(2500, 10);
  TestServer server(body, TestServer::Mode::FirstCutShort);
  auto d = make(server.url(), target(), {WithChunkSize(1000), WithRetries(2), WithExpectedHash(md5Hex(body))});
  ASSERT_TRUE(d);
  auto done = d->Download();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(readFile(target()), body);
  // Each chunk is cut at half its length once. The last chunk has only 500 bytes, so it goes on at
  // 2250. The order depends on the workers, hence the sorting.
  EXPECT_EQ(sorted(requestsSince(server, 1)),
            sorted({"GET /file bytes=0-999", "GET /file bytes=500-999", "GET /file bytes=1000-1999",
                    "GET /file bytes=1500-1999", "GET /file bytes=2000-2499", "GET /file bytes=2250-2499"}));
}

TEST_F(DownloaderTest, StalledTransferFailsInsteadOfHanging) {
  TestServer server(patternBytes(2000, 11), TestServer::Mode::Stall);
  // The number of retries counts attempts, so 1 means a single try, and the test waits for one
  // stall only.
  auto d = make(server.url(), target(), {WithChunkSize(1000), WithRetries(1), WithStallLimits(5s, 1024, 1s)});
  ASSERT_TRUE(d);
  auto done = d->Download();
  ASSERT_FALSE(done);
  // The chunk number is left open because either of the two chunks may fail first.
  EXPECT_THAT(done.error().message(), AllOf(StartsWith("failed to download chunk "), HasSubstr("Operation too slow")));
}

TEST_F(DownloaderTest, DigestMismatchDiscardsThePartsSoTheNextRunStartsAfresh) {
  const std::string body = patternBytes(4321, 4321);
  // The digest has a valid form but belongs to other content, so the comparison fails and not the
  // parsing.
  const std::string wrong = "0123456789abcdef0123456789abcdef";
  writeFile(target(), "previous content");
  auto d = make(nginx_->url("/4321.bin"), target(), {WithChunkSize(1000), WithExpectedHash(wrong)});
  ASSERT_TRUE(d);
  auto done = d->Download();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), fmt::format("hash mismatch: expected {}, got {}", wrong, md5Hex(body)));
  // The digest is checked before the target is replaced, so the earlier file survives.
  EXPECT_EQ(readFile(target()), "previous content");
  // Parts that add up to a wrong digest must not be kept, or the next run would resume from them
  // and fail in the same way.
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
  EXPECT_FALSE(exists(target() + ".download"));
}

// ---------------------------------------------------------------- the work folder

TEST_F(DownloaderTest, WorkFolderIsPrivate) {
  auto d = make(nginx_->url("/1.bin"), target());
  ASSERT_TRUE(d);
  struct stat st {};
  // lstat does not follow links, so a link to a proper folder would not pass this check.
  ASSERT_EQ(::lstat(workDir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask includes the set-id and sticky bits, so they must be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(DownloaderTest, UnsafeWorkFolderIsRefused) {
  const std::string wd = workDir();
  // A proper private folder, so that the link itself is the only reason to refuse the first case.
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
    // remove_all deletes a link itself and not the folder it points to, so the next round starts
    // without the name.
    std::filesystem::remove_all(wd);
    // Only root may give a folder to another user; for anyone else that case is skipped.
    if (!c.plant()) continue;
    auto d = NewDownloader(nginx_->url("/1.bin"), target(), {WithOutput(nullptr)});
    ASSERT_FALSE(d);
    EXPECT_THAT(d.error().message(),
                AllOf(StartsWith("failed to create temp directory: refusing to use " + wd), HasSubstr(c.why)));
  }
  std::filesystem::remove_all(wd);
  // An unusable TMPDIR is reported as the folder that cannot be created.
  writeFile(tmp_ / "a-file", "");
  // The variable now names a regular file, and no folder can be created below one.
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
  makeWorkDir();
  const std::string record = recordFileName(url, target());
  // Covers each name the download may open: whole parts, a partial one, the record and its
  // temporary file. The links are planted before the downloader is created, so it meets them from
  // its first look at the folder.
  for (const std::string& name : {part(url, 0), part(url, 0, ".partial"), part(url, 1), record, record + ".tmp"}) {
    ASSERT_EQ(::symlink(victim.c_str(), inWorkDir(name).c_str()), 0) << name;
  }
  ASSERT_EQ(::symlink(victim.c_str(), (target() + ".download").c_str()), 0);
  auto d = make(url, target(), {WithChunkSize(1000), WithExpectedHash(md5Hex(body))});
  ASSERT_TRUE(d);
  auto done = d->Download();
  ASSERT_TRUE(done) << done.error().message();
  // The two checks complement each other. The victim would change if something were written
  // through a link, and the target would differ if its one byte were read as the second part.
  EXPECT_EQ(readFile(victim), "!");
  EXPECT_EQ(readFile(target()), body);
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

}  // namespace
}  // namespace kv::downloader

// The parallel writer and the streaming reader, each checked against the
// real gzip program so that the file format is proven by a reader we did not
// write, and the reader fed what gzip makes and what damage leaves.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/gzip/reader.hpp"
#include "internal/pkg/gzip/writer.hpp"
#include "internal/pkg/utils/fd.hpp"
#include "internal/pkg/utils/process.hpp"
#include "internal/pkg/utils/temp.hpp"

namespace kv::gzip {
namespace {

constexpr std::size_t kBlock = 64 * 1024;

// Dump-like text: compresses, but not to nothing, so blocks really differ.
std::string sqlText(std::size_t size) {
  std::string s;
  s.reserve(size + 128);
  std::uint32_t x = 12345;
  while (s.size() < size) {
    x = x * 1664525u + 1013904223u;
    s += "INSERT INTO t VALUES (" + std::to_string(x % 100000) + ",'n" + std::to_string(x >> 20) + "');\n";
  }
  s.resize(size);
  return s;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

int threadCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// The threads once joined ones are gone: under qemu-user a joined thread can
// stay listed a moment longer, so the count is given that moment to reach
// `expected`.
int settledThreadCount(int expected) {
  for (int i = 0; i < 200 && threadCount() != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return threadCount();
}

// The real gzip program on a file: `gzip -dc`'s output, or its error.
Result<std::string> gunzip(const std::string& path) {
  KV_ASSIGN_OR_RETURN(auto r, utils::DefaultRunner().Run({.program = "gzip",
                                                          .args = {"-dc", path},
                                                          .stdoutMode = utils::Output::Capture,
                                                          .stderrMode = utils::Output::Capture}));
  if (!r.Ok()) return fail(r.StatusText() + ": " + r.err);
  return r.out;
}

std::string gzipMember(const std::string& text) {
  auto r = utils::DefaultRunner().Run({.program = "gzip",
                                       .args = {"-c", "-n"},
                                       .stdinMode = utils::Input::Text,
                                       .stdinText = text,
                                       .stdoutMode = utils::Output::Capture});
  EXPECT_TRUE(r && r->Ok());
  return r ? r->out : "";
}

// Everything the reader hands out, in pieces smaller than a block.
Result<std::string> readAll(const std::string& path, int* members = nullptr) {
  utils::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  Reader reader(fd.get());
  std::string out;
  char buf[5000];
  for (;;) {
    KV_ASSIGN_OR_RETURN(std::size_t n, reader.Read(buf, sizeof buf));
    if (n == 0) break;
    out.append(buf, n);
  }
  if (members) *members = reader.Members();
  EXPECT_EQ(reader.BytesOut(), out.size());
  return out;
}

class GzipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = utils::TempDir::Create("kv-gzip-");
    ASSERT_TRUE(dir) << dir.error().message();
    dir_.emplace(std::move(*dir));
  }
  std::string path(const std::string& name) const { return dir_->path() + "/" + name; }

  // Compresses `text` into a file in odd-sized pieces that straddle blocks.
  Status compress(const std::string& file, const std::string& text, WriterOptions options, std::uint64_t* out) {
    utils::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ParallelWriter writer(fd.get(), options);
    for (std::size_t at = 0; at < text.size(); at += 7919) KV_TRY(writer.Write(text.substr(at, 7919)));
    KV_TRY(writer.Finish());
    EXPECT_EQ(writer.BytesIn(), text.size());
    *out = writer.BytesOut();
    return {};
  }

  std::optional<utils::TempDir> dir_;
};

TEST_F(GzipTest, RoundTripsAroundBlockEdgesReadByGzipAndByOurReader) {
  const std::size_t sizes[] = {0, 1, kBlock - 1, kBlock, kBlock + 1, 5 * kBlock + 7};
  const unsigned threads[] = {1, 4};
  for (std::size_t size : sizes) {
    for (unsigned t : threads) {
      SCOPED_TRACE(testing::Message() << size << " bytes on " << t << " threads");
      const std::string text = sqlText(size);
      const std::string file = path("out.gz");
      std::uint64_t written = 0;
      ASSERT_TRUE(compress(file, text, {.threads = t, .blockSize = kBlock}, &written));
      EXPECT_EQ(written, readFile(file).size());

      auto theirs = gunzip(file);
      ASSERT_TRUE(theirs) << theirs.error().message();
      EXPECT_TRUE(*theirs == text) << "gzip -dc gave " << theirs->size() << " bytes";
      int members = 0;
      auto ours = readAll(file, &members);
      ASSERT_TRUE(ours) << ours.error().message();
      EXPECT_TRUE(*ours == text) << "the reader gave " << ours->size() << " bytes";
      // One member, as gzip -l expects, however many blocks it was made of.
      EXPECT_EQ(members, 1);
    }
  }
}

TEST_F(GzipTest, ParallelBlocksKeepTheRatioOfOneStream) {
  // Each block is compressed with the window of the one before: a dump of
  // repeated rows must not pay for every block starting from nothing.
  const std::string text = sqlText(16 * kBlock);
  std::uint64_t parallel = 0, single = 0;
  ASSERT_TRUE(compress(path("p.gz"), text, {.threads = 4, .blockSize = kBlock}, &parallel));
  ASSERT_TRUE(compress(path("s.gz"), text, {.threads = 1, .blockSize = 64 * kBlock}, &single));
  EXPECT_LT(parallel, single + single / 100) << "parallel " << parallel << " vs single " << single;
}

TEST_F(GzipTest, ADumpGoesFromAChildsOutputIntoAFileAndBackIntoAChildsInput) {
  // The backup's path: a program's standard output into the writer, and the
  // reader into another program's standard input, neither held whole.
  const std::string text = sqlText(3 * kBlock + 99);
  writeFile(path("dump.sql"), text);
  {
    utils::Fd out(::open(path("dump.gz").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ParallelWriter writer(out.get(), {.threads = 2, .blockSize = kBlock});
    auto dumped =
        utils::DefaultRunner().Run({.program = "cat",
                                    .args = {path("dump.sql")},
                                    .stdoutMode = utils::Output::Sink,
                                    .stdoutSink = [&](std::string_view piece) { return writer.Write(piece); }});
    ASSERT_TRUE(dumped && dumped->Ok());
    ASSERT_TRUE(writer.Finish());
  }
  utils::Fd in(::open(path("dump.gz").c_str(), O_RDONLY | O_CLOEXEC));
  Reader reader(in.get());
  auto restored =
      utils::DefaultRunner().Run({.program = "sh",
                                  .args = {"-c", "cat >\"$0\"", path("restored.sql")},
                                  .stdinMode = utils::Input::Source,
                                  .stdinSource = [&](char* buf, std::size_t size) { return reader.Read(buf, size); }});
  ASSERT_TRUE(restored && restored->Ok());
  EXPECT_TRUE(readFile(path("restored.sql")) == text);
}

struct Damaged {
  const char* name;
  std::string bytes;
  const char* error;  // a part of the expected message
};

TEST_F(GzipTest, ReaderNamesWhatIsWrongWithDamagedInput) {
  const std::string text = sqlText(200000);
  const std::string good = gzipMember(text);
  ASSERT_GT(good.size(), 1000u);
  auto flipped = [&](std::size_t at) {
    std::string b = good;
    b[at] = static_cast<char>(b[at] ^ 0x55);
    return b;
  };
  const std::vector<Damaged> cases = {
      {"empty file", "", "the compressed file is empty"},
      {"not gzip", "INSERT INTO t VALUES (1);\n", "not a gzip file"},
      {"cut after one byte", good.substr(0, 1), "ends before its last member is complete"},
      {"cut in the header", good.substr(0, 6), "ends before its last member is complete"},
      {"cut in the data", good.substr(0, good.size() / 2), "ends before its last member is complete"},
      {"cut in the trailer", good.substr(0, good.size() - 3), "ends before its last member is complete"},
      {"second member cut", good + good.substr(0, 40), "ends before its last member is complete"},
      {"byte flipped in the data", flipped(good.size() / 2), "member 1"},
      {"byte flipped in the CRC", flipped(good.size() - 6), "bad CRC"},
      {"byte flipped in the length", flipped(good.size() - 2), "bad length"},
      {"garbage after the member", good + "trailing words", "data after member 1 that is not gzip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path("bad.gz"), c.bytes);
    auto r = readAll(path("bad.gz"));
    ASSERT_FALSE(r) << "read " << r->size() << " bytes without an error";
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
}

TEST_F(GzipTest, ReaderTakesConcatenatedMembersFromGzipAndFromOurWriter) {
  const std::string a = sqlText(70000), b = "second part\n", c = sqlText(3 * kBlock + 11);
  std::uint64_t ignored = 0;
  ASSERT_TRUE(compress(path("c.gz"), c, {.threads = 2, .blockSize = kBlock}, &ignored));
  // What `cat a.gz b.gz c.gz > all.gz` makes.
  writeFile(path("all.gz"), gzipMember(a) + gzipMember(b) + readFile(path("c.gz")));
  int members = 0;
  auto r = readAll(path("all.gz"), &members);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r == a + b + c) << r->size() << " bytes";
  EXPECT_EQ(members, 3);
}

TEST_F(GzipTest, WriterOnAFailingDescriptorReportsTheErrorAndJoinsItsThreads) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  utils::Fd pipeRead(p[0]), pipeWrite(p[1]);
  pipeRead.reset();  // nobody will read
  utils::Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_GE(full.get(), 0);
  struct Case {
    const char* name;
    int fd;
    const char* error;
  } cases[] = {{"a pipe without a reader", pipeWrite.get(), "Broken pipe"},
               {"a full device", full.get(), "No space left on device"}};
  const std::string text = sqlText(8 * kBlock);
  const int before = threadCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParallelWriter writer(c.fd, {.threads = 3, .blockSize = kBlock});
    // More blocks than can be in flight: were a failure not to free them,
    // this would wait forever.
    Status wrote;
    for (int round = 0; round < 20 && wrote; ++round) wrote = writer.Write(text);
    auto finished = writer.Finish();
    ASSERT_FALSE(finished);
    EXPECT_NE(finished.error().message().find(c.error), std::string::npos) << finished.error().message();
    EXPECT_EQ(settledThreadCount(before), before);
    // Later writes fail at once with the same first error.
    auto again = writer.Write("more");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), finished.error().message());
  }
}

TEST_F(GzipTest, ProducerWaitsWhileEveryBlockIsInFlight) {
  // Incompressible, so each block fills the pipe as it is written.
  std::string text(40 * kBlock, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (char& c : text) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  utils::Fd pipeRead(p[0]), pipeWrite(p[1]);
  ParallelWriter writer(pipeWrite.get(), {.threads = 2, .blockSize = kBlock, .blocksInFlight = 3});
  Status finished;
  std::thread producer([&] {
    finished = writer.Write(text);
    if (finished) finished = writer.Finish();
  });
  // Nobody reads yet: the producer must stop at the blocks in flight plus
  // what the pipe and the write under way hold, not run through the input.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(writer.BytesIn(), 6 * kBlock);

  std::string compressed;
  char buf[65536];
  std::thread drain([&] {
    for (ssize_t n; (n = ::read(pipeRead.get(), buf, sizeof buf)) > 0;) compressed.append(buf, n);
  });
  producer.join();
  pipeWrite.reset();
  drain.join();
  ASSERT_TRUE(finished) << finished.error().message();
  writeFile(path("piped.gz"), compressed);
  auto back = readAll(path("piped.gz"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == text);
}

TEST_F(GzipTest, WriterDroppedWithoutFinishLeavesAStreamNoReaderTakesAsComplete) {
  const std::string text = sqlText(6 * kBlock + 5);
  const int before = threadCount();
  {
    utils::Fd fd(::open(path("cut.gz").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ParallelWriter writer(fd.get(), {.threads = 3, .blockSize = kBlock});
    ASSERT_TRUE(writer.Write(text));
  }
  EXPECT_EQ(settledThreadCount(before), before);
  auto ours = readAll(path("cut.gz"));
  ASSERT_FALSE(ours);
  EXPECT_NE(ours.error().message().find("ends before"), std::string::npos) << ours.error().message();
  EXPECT_FALSE(gunzip(path("cut.gz")));
}

}  // namespace
}  // namespace kv::gzip

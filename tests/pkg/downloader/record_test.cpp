/*
 * Checks the text form of a download record: its timestamps, its JSON layout and the file names
 * derived from a URL and a target path. The tests compare against fixed literals, so a change in
 * the bytes written shows up even when encoding and decoding still agree with each other. Tests
 * whose text depends on the local zone run on a fixture that sets TZ for the process and puts it
 * back afterwards; the others need no zone.
 */
#include "internal/pkg/downloader/record.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace kv::downloader {
namespace {

using namespace std::chrono_literals;

// Pins the local zone for the duration of a test.
class ZoneTest : public ::testing::Test {
 protected:
  void useZone(const char* tz) {
    setenv("TZ", tz, 1);
    // Changing TZ alone is not enough: localtime_r, unlike localtime, need not reread it, so the C
    // library's zone data is refreshed here.
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // TZ was not set before the test. An empty value would not be the same as none, so the
      // variable is removed.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Read when the fixture is constructed, before a test body can call useZone. The value is copied
  // because a later setenv may invalidate the pointer getenv returned.
  std::optional<std::string> saved_ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

// 2026-12-15T11:55:38Z
const TimePoint kNoon = TimePoint(std::chrono::seconds(1797335738));

using RecordTime = ZoneTest;

// The fraction loses its trailing zeros and disappears when it is zero: 500ms gives ".5", 1000ns
// gives ".000001". POSIX zone strings count westwards, so "CET-1" prints as +01:00 and "XYZ+03:30"
// as -03:30, which turns 11:55 into 08:25.
TEST_F(RecordTime, FormatTable) {
  const struct {
    const char* zone;
    TimePoint t;
    const char* want;
  } cases[] = {
      {"UTC", kNoon, "2026-12-15T11:55:38Z"},
      {"UTC", kNoon + 500ms, "2026-12-15T11:55:38.5Z"},
      {"UTC", kNoon + 123456789ns, "2026-12-15T11:55:38.123456789Z"},
      {"UTC", kNoon + 1000ns, "2026-12-15T11:55:38.000001Z"},
      {"CET-1", kNoon, "2026-12-15T12:55:38+01:00"},
      {"XYZ+03:30", kNoon + 20ms, "2026-12-15T08:25:38.02-03:30"},
  };
  for (const auto& c : cases) {
    useZone(c.zone);
    EXPECT_EQ(formatRFC3339(c.t), c.want) << c.zone;
  }
}

// The offset in the text decides the instant: 12:55:38+01:00 is 11:55:38Z, the same point as
// kNoon.
TEST_F(RecordTime, ParseTable) {
  useZone("UTC");
  const struct {
    const char* text;
    TimePoint want;
  } cases[] = {
      {"2026-12-15T11:55:38Z", kNoon},
      {"2026-12-15T11:55:38.5Z", kNoon + 500ms},
      {"2026-12-15T11:55:38.123456789Z", kNoon + 123456789ns},
      {"2026-12-15T12:55:38+01:00", kNoon},
      {"2026-12-15T08:25:38.02-03:30", kNoon + 20ms},
  };
  for (const auto& c : cases) {
    auto got = parseRFC3339(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Each text breaks one rule, among them a space for the "T", no zone, a dot without digits, ten
  // fraction digits, month 13 and an offset without its colon.
  for (const char* bad :
       {"", "2026-12-15", "2026-12-15 11:55:38Z", "2026-12-15T11:55:38", "2026-12-15T11:55:38.Z",
        "2026-12-15T11:55:38.1234567891Z", "2026-13-15T11:55:38Z", "2026-12-15T11:55:38+0100", "yesterday"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
}

TEST_F(RecordTime, EncodeWritesTheFixedLayout) {
  useZone("UTC");
  ProgressFile r;
  r.url = "http://mirror/x86_64/jq?a=1&b=2";
  r.targetPath = "/usr/local/bin/jq";
  r.totalSize = 15;
  r.chunkSize = 10;
  // Both ends of a range are inclusive: 15 bytes in chunks of 10 give 0-9 and a shorter last chunk
  // 10-14.
  r.chunks = {Chunk{r.url, 0, 9, 0, "/tmp/korvanta-downloads/jq.part0", true},
              Chunk{r.url, 10, 14, 1, "/tmp/korvanta-downloads/jq.part1", false}};
  r.startTime = kNoon;
  r.lastUpdate = kNoon + 1500ms;
  r.expectedHash = "0123456789abcdef0123456789abcdef";
  const std::string want = R"({
  "url": "http://mirror/x86_64/jq?a=1&b=2",
  "target_path": "/usr/local/bin/jq",
  "total_size": 15,
  "chunk_size": 10,
  "chunks": [
    {
      "URL": "http://mirror/x86_64/jq?a=1&b=2",
      "Start": 0,
      "End": 9,
      "Index": 0,
      "TempPath": "/tmp/korvanta-downloads/jq.part0",
      "Completed": true
    },
    {
      "URL": "http://mirror/x86_64/jq?a=1&b=2",
      "Start": 10,
      "End": 14,
      "Index": 1,
      "TempPath": "/tmp/korvanta-downloads/jq.part1",
      "Completed": false
    }
  ],
  "start_time": "2026-12-15T11:55:38Z",
  "last_update": "2026-12-15T11:55:39.5Z",
  "expected_hash": "0123456789abcdef0123456789abcdef"
})";
  // An exact match pins key order, indentation, the capitalised chunk keys, the unescaped "&" in
  // the URL and the absence of a final newline.
  EXPECT_EQ(encodeRecord(r), want);

  // Decodes the literal rather than the encoder's output, so a mistake shared by both directions
  // cannot cancel itself out.
  auto back = decodeRecord(want);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->url, r.url);
  EXPECT_EQ(back->targetPath, r.targetPath);
  EXPECT_EQ(back->totalSize, 15);
  EXPECT_EQ(back->chunkSize, 10);
  ASSERT_EQ(back->chunks.size(), 2u);
  EXPECT_EQ(back->chunks[1].Start, 10);
  EXPECT_EQ(back->chunks[1].End, 14);
  EXPECT_EQ(back->chunks[1].TempPath, r.chunks[1].TempPath);
  EXPECT_TRUE(back->chunks[0].Completed);
  EXPECT_FALSE(back->chunks[1].Completed);
  EXPECT_EQ(back->startTime, r.startTime);
  EXPECT_EQ(back->lastUpdate, r.lastUpdate);
  EXPECT_EQ(back->expectedHash, r.expectedHash);

  // Without a digest the key is left out altogether.
  r.expectedHash.clear();
  const std::string noHash = encodeRecord(r);
  EXPECT_EQ(noHash.find("expected_hash"), std::string::npos);
  // With the digest gone, last_update is the final key and must not be followed by a comma.
  EXPECT_TRUE(noHash.ends_with("\"last_update\": \"2026-12-15T11:55:39.5Z\"\n}"));
}

TEST(Record, MalformedTextIsRejected) {
  const char* good_chunk = R"({"URL":"u","Start":0,"End":9,"Index":0,"TempPath":"p","Completed":true})";
  // The total is spliced in as raw text, so a case can pass a quoted or fractional number.
  auto record = [&](const std::string& chunk, const std::string& total = "10") {
    return R"({"url":"u","target_path":"t","total_size":)" + total + R"(,"chunk_size":10,"chunks":[)" + chunk +
           R"(],"start_time":"2026-12-15T11:55:38Z","last_update":"2026-12-15T11:55:38Z"})";
  };
  // The unaltered template must decode, or the cases below could be rejected for a reason other
  // than the one they test. It also shows that expected_hash may be missing.
  ASSERT_TRUE(decodeRecord(record(good_chunk)));
  const std::string cases[] = {
      "",
      "[]",
      "{\"url\": \"u\"",
      record(good_chunk, "\"10\""),
      record(good_chunk, "1.5"),
      record(R"({"URL":"u","Start":"0","End":9,"Index":0,"TempPath":"p","Completed":true})"),
      record(R"({"URL":"u","Start":0,"End":9,"Index":0,"TempPath":"p","Completed":1})"),
      record(R"({"URL":"u","Start":0,"End":9,"Index":0,"Completed":true})"),
      record("7"),
      R"({"url":"u","target_path":"t","total_size":10,"chunk_size":10,"chunks":[],"start_time":"noon","last_update":"2026-12-15T11:55:38Z"})",
  };
  for (const auto& text : cases) EXPECT_FALSE(decodeRecord(text)) << text;
}

TEST(Record, FileNames) {
  // md5("http://h/jq" "/usr/local/bin/jq"): the two texts back to back.
  const std::string key = md5Hex("http://h/jq/usr/local/bin/jq");
  EXPECT_EQ(downloadKey("http://h/jq", "/usr/local/bin/jq"), key);
  EXPECT_EQ(recordFileName("http://h/jq", "/usr/local/bin/jq"), key + ".progress");
  EXPECT_EQ(partFileName("http://h/jq", "/usr/local/bin/jq", 2), key + ".part2");
  // The key above is itself computed with md5Hex, so these fixed digests are what ties the
  // function to real MD5.
  EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace kv::downloader

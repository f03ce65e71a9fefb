// The host-fact parsers over fixtures of the kernel's files, and the readers
// on this machine.
#include "internal/pkg/hostinfo/hostinfo.hpp"

#include <sys/statvfs.h>

#include <gtest/gtest.h>

namespace kv::hostinfo {
namespace {

// MemFree and MemAvailable differ here on purpose: the first case expects 20222424 as the
// available figure, so a parser that took MemFree when both are present would return 21000000 and
// fail.
const char* kMeminfo =
    "MemTotal:       24683496 kB\n"
    "MemFree:        21000000 kB\n"
    "MemAvailable:   20222424 kB\n"
    "Buffers:          100000 kB\n";

// Both blocks repeat the model name, so one text checks that the name comes back once and that the
// processors add up to 2. The bare "model" line stands before "model name", so a parser matching
// on the prefix alone would return "1".
const char* kCPUInfoX86 =
    "processor\t: 0\n"
    "vendor_id\t: AuthenticAMD\n"
    "model\t\t: 1\n"
    "model name\t: AMD EPYC 7B13 64-Core Processor\n"
    "flags\t\t: fpu vme\n"
    "\n"
    "processor\t: 1\n"
    "vendor_id\t: AuthenticAMD\n"
    "model name\t: AMD EPYC 7B13 64-Core Processor\n"
    "flags\t\t: fpu vme\n";

// arm64 names no model: only the implementer and part numbers.
const char* kCPUInfoArm64 =
    "processor\t: 0\n"
    "BogoMIPS\t: 243.75\n"
    "Features\t: fp asimd evtstrm aes pmull sha1 sha2 crc32 atomics\n"
    "CPU implementer\t: 0x41\n"
    "CPU architecture: 8\n"
    "CPU variant\t: 0x3\n"
    "CPU part\t: 0xd0c\n"
    "CPU revision\t: 1\n"
    "\n"
    "processor\t: 1\n"
    "CPU implementer\t: 0x41\n"
    "CPU part\t: 0xd0c\n";

// MemTotal is the one line the parser can't do without. A missing available figure degrades in
// steps instead: MemAvailable, then MemFree, then 0.
TEST(Meminfo, TotalAndAvailable) {
  struct Case {
    const char* name;
    std::string text;
    // Empty means the text is refused as a whole, which is different from a Memory whose available
    // figure is 0.
    std::optional<Memory> want;
  };
  const Case cases[] = {
      {"modern kernel", kMeminfo, Memory{24683496, 20222424}},
      {"no MemAvailable: MemFree stands in", "MemTotal: 2048 kB\nMemFree: 1024 kB\n", Memory{2048, 1024}},
      {"MemTotal only", "MemTotal: 2048 kB\n", Memory{2048, 0}},
      {"no MemTotal", "MemFree: 1024 kB\nMemAvailable: 1000 kB\n", std::nullopt},
      {"unreadable number", "MemTotal: lots kB\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseMeminfo(c.text);
    // Has to stop the test on a mismatch, because the lines below dereference both optionals. Once
    // it passes, the two agree, so looking at got alone is enough.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->totalKiB, c.want->totalKiB);
    EXPECT_EQ(got->availableKiB, c.want->availableKiB);
  }
}

// Without a model name the result depends on implementer and part together: 0x41 with 0xd0c gives
// Neoverse-N1, while changing either one (0xfff or 0x99) gives an empty model and still counts the
// processor.
TEST(CPUInfo, ModelAndProcessors) {
  struct Case {
    const char* name;
    std::string text;
    std::string model;
    // Counted apart from the model: a text can name a model and have 0 processors, or have 1 and
    // name no model.
    int processors;
  };
  const Case cases[] = {
      {"x86_64", kCPUInfoX86, "AMD EPYC 7B13 64-Core Processor", 2},
      {"arm64 part named from the table", kCPUInfoArm64, "Neoverse-N1", 2},
      {"arm64 unknown part", "processor\t: 0\nCPU implementer\t: 0x41\nCPU part\t: 0xfff\n", "", 1},
      {"arm64 unknown implementer", "processor\t: 0\nCPU implementer\t: 0x99\nCPU part\t: 0xd0c\n", "", 1},
      {"model cut at a second colon", "model name\t: Foo: rev 2\n", "Foo", 0},
      {"32-bit arm names its model", "processor\t: 0\nmodel name\t: ARMv7 Processor rev 4 (v7l)\n",
       "ARMv7 Processor rev 4 (v7l)", 1},
      {"a line without a colon counts for nothing", "model name Foo\nprocessor 0\n", "", 0},
      {"empty", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CPUInfo got = ParseCPUInfo(c.text);
    EXPECT_EQ(got.model, c.model);
    EXPECT_EQ(got.processors, c.processors);
  }
}

// Inside double quotes a backslash before a quote, a backslash or a dollar sign is dropped and the
// character kept, so \$HOME reads as the plain text $HOME and no variable is expanded.
TEST(OSRelease, ValueOfAKey) {
  struct Case {
    const char* name;
    std::string text;
    // Compared as a whole optional, which keeps a key with an empty value ("") apart from a key
    // that isn't there (nullopt).
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"double quotes", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"no quotes", "PRETTY_NAME=Alpine\n", "Alpine"},
      {"single quotes", "PRETTY_NAME='Rocky Linux 9.3 (Blue Onyx)'\n", "Rocky Linux 9.3 (Blue Onyx)"},
      {"escapes in double quotes", R"(PRETTY_NAME="Say \"hi\" \\ \$HOME")", R"(Say "hi" \ $HOME)"},
      {"trailing blanks and carriage return", "PRETTY_NAME=\"Ubuntu 24.04 LTS\"  \r\n", "Ubuntu 24.04 LTS"},
      {"first line wins", "PRETTY_NAME=one\nPRETTY_NAME=two\n", "one"},
      {"empty value", "PRETTY_NAME=\"\"\n", ""},
      {"missing", "NAME=Fedora\nVERSION_ID=40\n", std::nullopt},
      {"a longer key is another key", "PRETTY_NAME_EXTRA=x\n", std::nullopt},
      {"an indented line does not count", " PRETTY_NAME=\"x\"\n", std::nullopt},
      {"a comment does not count", "#PRETTY_NAME=\"x\"\n", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OSReleaseValue(c.text, "PRETTY_NAME"), c.want);
  }
}

TEST(Disk, SizesAsDfWritesThem) {
  // Units are powers of 1024, and 64 bits wide because 5 * T is far past what 32 bits hold.
  constexpr std::uint64_t K = 1024, M = K * K, G = M * K, T = G * K;
  // Rounding goes up, and the unit is settled after it: 1023.5M becomes 1024M, which is written
  // 1.0G. In the same way 10 * K - 1 is 9.999K, which rounds to 10 and so loses its decimal.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"},
      {1023, "1023"},
      {K, "1.0K"},
      {K + 1, "1.1K"},             // anything past a tenth rounds up
      {3 * G / 2, "1.5G"},         // exact tenths stay
      {10 * K - 1, "10K"},         // 9.99 rounds up past the decimal
      {10 * G + 1, "11G"},         // no decimal from ten on, still up
      {1023 * M + M / 2, "1.0G"},  // rounding up to the next unit
      {252 * G, "252G"},
      {5 * T, "5.0T"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(HumanSize(bytes), want) << bytes;

  // The share is used / (used + available), not used / size: 25 / 97 is 25.8%, up to 26%, whereas
  // 25 / 252 would give 10%. The two sums differ when part of the disk is neither used nor
  // available.
  EXPECT_EQ(UsePercent({.sizeBytes = 252, .usedBytes = 25, .availableBytes = 72}), "26%");  // 25.8 up
  EXPECT_EQ(UsePercent({.sizeBytes = 100, .usedBytes = 50, .availableBytes = 50}), "50%");
  EXPECT_EQ(UsePercent({.sizeBytes = 100, .usedBytes = 0, .availableBytes = 100}), "0%");
  // With nothing used and nothing available there is no total to divide by, so a dash stands in
  // for the figure.
  EXPECT_EQ(UsePercent({}), "-");
}

TEST(Addresses, AsHostnameDashIListsThem) {
  const std::vector<InterfaceAddress> all = {
      {.up = true, .loopback = true, .text = "127.0.0.1"},
      {.up = true, .text = "192.0.2.2"},
      {.up = false, .text = "198.51.100.7"},
      {.up = true, .text = "172.17.0.1"},
      {.up = true, .loopback = true, .ipv6 = true, .text = "::1"},
      {.up = true, .ipv6 = true, .text = "fd00::2"},
      {.up = true, .ipv6 = true, .linkLocal = true, .text = "fe80::1"},
  };
  EXPECT_EQ(HostAddresses(all), (std::vector<std::string>{"192.0.2.2", "172.17.0.1", "fd00::2"}));
  EXPECT_TRUE(HostAddresses({}).empty());
}

// The readers on this machine agree with the kernel's own answers.
TEST(Readers, ThisHost) {
  auto memory = ReadMemory();
  ASSERT_TRUE(memory);
  EXPECT_GT(memory->totalKiB, 0u);
  EXPECT_LE(memory->availableKiB, memory->totalKiB);
  EXPECT_GT(ReadCPUInfo().processors, 0);
  EXPECT_GT(UsableProcessors(), 0);
  EXPECT_FALSE(ReadUname().machine.empty());
  // The word struct is required, since statvfs names both a type and a function.
  struct statvfs fs {};
  ASSERT_EQ(::statvfs("/", &fs), 0);
  auto disk = ReadDiskUsage("/");
  ASSERT_TRUE(disk);
  // f_blocks is counted in units of f_frsize, and the cast widens it before the product can
  // overflow. Only the total is compared, because used and available space can change between the
  // two calls.
  EXPECT_EQ(disk->sizeBytes, static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize);
  EXPECT_FALSE(ReadDiskUsage("/nonexistent/kv-hostinfo").has_value());
}

}  // namespace
}  // namespace kv::hostinfo

#include "internal/pkg/copyright/identifier.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "internal/pkg/copyright/hardware.hpp"

using namespace kv::copyright;

TEST(FormatUUID, LayoutAndShortInput) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 16; ++i) bytes.push_back(static_cast<uint8_t>(i));
  EXPECT_EQ(formatUUID(bytes).value(), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  bytes.push_back(0xff);  // bytes past 16 are not used
  EXPECT_EQ(formatUUID(bytes).value(), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  std::vector<uint8_t> digest(64, 0xAB);
  EXPECT_EQ(formatUUID(digest).value(), "abababab-abab-abab-abab-abababababab");
  auto shortInput = formatUUID(std::vector<uint8_t>(15));
  ASSERT_FALSE(shortInput);
  EXPECT_EQ(shortInput.error().message(), "insufficient data for UUID generation");
}

TEST(HardwareIdentifier, CachedPerObjectAndFreshPerObject) {
  auto a = NewHardwareIdentifier();
  auto first = a->GetIdentifier();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  EXPECT_EQ(a->GetIdentifier().value(), *first);
  auto b = NewHardwareIdentifier();
  EXPECT_NE(b->GetIdentifier().value(), *first);
}

TEST(HardwareIdentifier, ConcurrentCallersShareOneGeneration) {
  std::atomic<int> generations{0};
  IdentifierConfig cfg;
  cfg.Salt = {1, 2, 3};
  cfg.HardwareSource = [] { return kv::Result<std::string>("hw"); };
  cfg.CustomGenerator = [&] {
    ++generations;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return kv::Result<std::string>("custom");
  };
  auto id = NewHardwareIdentifier(cfg);
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = id->GetIdentifier().value(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(generations.load(), 1);
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

TEST(HardwareIdentifier, ExpiredCacheRegeneratesAndFailuresAreReported) {
  IdentifierConfig cfg;
  cfg.CacheDuration = std::chrono::nanoseconds(0);
  cfg.HardwareSource = [] { return kv::Result<std::string>("hw"); };
  auto id = NewHardwareIdentifier(cfg);
  auto one = id->GetIdentifier().value();
  EXPECT_NE(id->GetIdentifier().value(), one);

  IdentifierConfig noHardware;
  noHardware.HardwareSource = [] { return kv::Result<std::string>(kv::fail("no hardware information available")); };
  auto broken = NewHardwareIdentifier(noHardware);
  auto err = broken->GetIdentifier();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "failed to get hardware info: no hardware information available");

  IdentifierConfig badCustom;
  badCustom.UseHardwareInfo = false;
  badCustom.CustomGenerator = [] { return kv::Result<std::string>(kv::fail("nope")); };
  auto custom = NewHardwareIdentifier(badCustom)->GetIdentifier();
  ASSERT_FALSE(custom);
  EXPECT_EQ(custom.error().message(), "custom generator failed: nope");
}

TEST(HardwareReaders, ProcFilesAndInterfaces) {
  auto cpu = GetCPUInfo();
  ASSERT_TRUE(cpu);
  EXPECT_NE(cpu->find("processor"), std::string::npos);
  auto mem = GetMemoryInfo();
  ASSERT_TRUE(mem);
  EXPECT_NE(mem->find("MemTotal"), std::string::npos);
  // Loopback never counts; this machine has at least one other interface.
  auto net = GetNetworkInfo();
  if (net) {
    EXPECT_EQ(net->find("127.0.0.1/8"), std::string::npos);
  }
}

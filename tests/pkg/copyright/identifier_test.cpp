#include "internal/pkg/copyright/identifier.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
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

// One host, one identifier: every object, every run, with or without PATH
// (nothing is started to learn it).
TEST(HardwareIdentifier, TheSameOnEveryRunOfOneHost) {
  auto a = NewHardwareIdentifier();
  auto first = a->GetIdentifier();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  EXPECT_EQ(a->GetIdentifier().value(), *first);
  EXPECT_EQ(NewHardwareIdentifier()->GetIdentifier().value(), *first);

  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent", 1);
  auto withoutPath = NewHardwareIdentifier()->GetIdentifier();
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(withoutPath) << withoutPath.error().message();
  EXPECT_EQ(*withoutPath, *first);
}

// Only the host's facts and the salt decide it.
TEST(HardwareIdentifier, DecidedByTheFactsAndTheSalt) {
  auto idOf = [](std::string hw, std::vector<uint8_t> salt) {
    IdentifierConfig cfg;
    cfg.Salt = std::move(salt);
    cfg.HardwareSource = [hw] { return kv::Result<std::string>(hw); };
    return NewHardwareIdentifier(cfg)->GetIdentifier().value();
  };
  EXPECT_EQ(idOf("machine-a\n", {}), idOf("machine-a\n", {}));
  EXPECT_NE(idOf("machine-a\n", {}), idOf("machine-b\n", {}));
  EXPECT_NE(idOf("machine-a\n", {}), idOf("machine-a\n", {1}));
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
  int generations = 0;
  cfg.CustomGenerator = [&] {
    ++generations;
    return kv::Result<std::string>("");
  };
  auto id = NewHardwareIdentifier(cfg);
  auto one = id->GetIdentifier().value();
  EXPECT_EQ(id->GetIdentifier().value(), one);  // read again, and still the same host
  EXPECT_EQ(generations, 2);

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

TEST(HardwareReaders, UdevRecordSerial) {
  const std::pair<const char*, const char*> cases[] = {
      {"S:disk/by-id/ata-X\nE:ID_SERIAL=Samsung_SSD_870_S5Y1NX0R\nE:ID_SERIAL_SHORT=S5Y1NX0R\n", "S5Y1NX0R"},
      {"E:ID_SERIAL=QEMU_HARDDISK_QM00001\nE:ID_MODEL=QEMU\n", "QEMU_HARDDISK_QM00001"},
      {"E:ID_MODEL=QEMU\nE:ID_SERIAL_SHORTER=x\n", ""},
      {"", ""},
  };
  for (const auto& [record, want] : cases) EXPECT_EQ(SerialFromUdevRecord(record), want) << record;
}

// The readers on this machine: each gives a fact or says why not, and none
// gives a fact that changes while the host runs.
TEST(HardwareReaders, ThisHost) {
  if (auto id = GetMachineID()) {
    EXPECT_EQ(id->find('\n'), std::string::npos);
    EXPECT_EQ(*id, GetMachineID().value());
  }
  auto disk = GetDiskInfo();
  if (disk) {
    EXPECT_TRUE(disk->ends_with("\n")) << *disk;
    EXPECT_GT(disk->size(), 1u);
  } else {
    EXPECT_TRUE(disk.error().message().starts_with("failed to get disk info")) << disk.error().message();
  }
  if (auto net = GetNetworkInfo()) {
    EXPECT_EQ(net->find("00:00:00:00:00:00"), std::string::npos);  // loopback is no hardware
  }
}

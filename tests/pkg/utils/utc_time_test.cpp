// The times the record and the audit log keep, and what --since accepts.
#include "internal/pkg/utils/utc_time.hpp"

#include <gtest/gtest.h>

namespace kv::utils {
namespace {

TEST(UtcTimeTest, EachAcceptedFormReadsBackAsTheSameInstant) {
  const std::pair<const char*, const char*> cases[] = {
      {"2026-12-16T08:46:28Z", "2026-12-16T08:46:28Z"},
      {"2026-12-16T08:46:28", "2026-12-16T08:46:28Z"},
      {"2026-12-16 08:46:28", "2026-12-16T08:46:28Z"},
      {"2026-12-16", "2026-12-16T00:00:00Z"},
      {"2200-01-01", "2200-01-01T00:00:00Z"},
  };
  for (const auto& [given, want] : cases) {
    auto t = ParseUTC(given);
    ASSERT_TRUE(t) << given << ": " << t.error().message();
    EXPECT_EQ(FormatUTC(*t), want) << given;
  }
}

TEST(UtcTimeTest, WhatIsNotATimeOrCannotBeHeldIsRefusedNamingIt) {
  for (const char* bad : {"yesterday", "2026-13-45", "2026-12-16T08:46:28+02:00", "", "9999-01-01"}) {
    auto t = ParseUTC(bad);
    ASSERT_FALSE(t) << bad << " read as " << FormatUTC(*t);
    EXPECT_NE(t.error().message().find(bad), std::string::npos) << t.error().message();
  }
}

}  // namespace
}  // namespace kv::utils

#include "internal/pkg/errors/errors.hpp"

#include <gtest/gtest.h>

namespace kv {
namespace {

// Each layer adds its context once: a cause that already opens with the
// command's own words is not told them twice.
TEST(FailureSentenceTest, TheCommandsContextIsToldOnce) {
  const struct {
    const char* lead;
    const char* cause;
    const char* want;
  } cases[] = {
      {"Failed to build application: ", "failed to build application: exit status 1",
       "Failed to build application: exit status 1"},
      {"Failed to build application: ", "exec: \"docker-compose\": executable file not found in $PATH",
       "Failed to build application: exec: \"docker-compose\": executable file not found in $PATH"},
      {"Failed to install: ", "failed to load images: archive a#1 is damaged",
       "Failed to install: failed to load images: archive a#1 is damaged"},
      {"Failed to build application: ", "failed to build", "Failed to build application: failed to build"},
      {"Failed to run application: ", "", "Failed to run application: "},
  };
  for (const auto& c : cases) EXPECT_EQ(FailureSentence(c.lead, c.cause), c.want) << c.cause;
}

}  // namespace
}  // namespace kv

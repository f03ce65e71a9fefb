#include "internal/core/env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kv::core {
namespace {

constexpr const char* kBlock =
    "\n"
    "# Docker environment variables\n"
    "export DOCKER_HOME=/usr/local/bin\n"
    "export DOCKER_REGISTRY=/usr/local/bin\n"
    "export DOCKER_COMPOSE=/usr/local/bin\n"
    "export JQ=/usr/local/bin\n"
    "export PATH=$DOCKER_HOME:$DOCKER_REGISTRY:$DOCKER_COMPOSE:$JQ:$PATH\n";

TEST(AppendEnvBlockTest, CommentAlwaysFollowsAnEmptyLine) {
  struct Case {
    const char* profile;
    const char* before;  // what must precede the block
  };
  for (const Case& c : {Case{"", ""},
                        Case{"umask 022\n", "umask 022\n"},
                        Case{"umask 022", "umask 022\n"},
                        Case{"umask 022\n\n", "umask 022\n\n"}}) {
    EXPECT_EQ(appendEnvBlock(c.profile), std::string(c.before) + kBlock) << "profile: " << c.profile;
  }
}

}  // namespace
}  // namespace kv::core

// The guard of every test that writes, removes, mounts or kills on fixed host
// paths. Put it first in the fixture's SetUp and TearDown (or the test body):
// outside tests/sandbox/run.sh it fails the test and returns at once, so
// nothing after it runs. A skip would count as passed; a helper's ASSERT
// would return only from the helper and let the set-up go on.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/servers.hpp"

#define KV_REQUIRE_SANDBOX()                                                                          \
  do {                                                                                                \
    if (!::kv::testsupport::InSandbox())                                                              \
      GTEST_FAIL() << "this test changes the host's own folders: run it through tests/sandbox/run.sh"; \
  } while (0)

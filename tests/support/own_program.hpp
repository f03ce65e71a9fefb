// Starting the build's own programs (korvanta, bench/fetch) from a test.
#pragma once

#include <cstdlib>
#include <string>

#include "internal/pkg/utils/process.hpp"

namespace kv::testing {

// A cross build runs its tests under an emulator, and this machine registers
// no binfmt_misc handler, so a program of the build is started through the
// same emulator (KV_EMULATOR, set by CTest for cross builds).
inline bool UnderEmulator() {
  const char* emulator = std::getenv("KV_EMULATOR");
  return emulator != nullptr && *emulator != '\0';
}

inline utils::Command OwnProgram(utils::Command cmd) {
  const char* emulator = std::getenv("KV_EMULATOR");
  if (emulator != nullptr && *emulator != '\0') {
    cmd.args.insert(cmd.args.begin(), cmd.program);
    cmd.program = emulator;
  }
  return cmd;
}

}  // namespace kv::testing

// Running the `docker` client for the image components: standard output and
// standard error captured together, quoted in the error message on failure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/utils/system.hpp"

namespace kv::core {

struct DockerOutput {
  // The process error: why docker could not be started, or "exit status N".
  // Empty on success.
  std::optional<Error> failure;
  // Standard output and standard error, interleaved as docker wrote them.
  std::string output;

  bool ok() const { return !failure.has_value(); }
  const std::string& failureText() const;
};

// Runs `docker args...`. stdinText, when given, is written to docker's
// standard input, which is then closed (secrets go this way, never into
// the argument vector); otherwise standard input is /dev/null.
DockerOutput runDocker(utils::ProcessRunner& runner, std::vector<std::string> args,
                       std::optional<std::string> stdinText = std::nullopt);

}  // namespace kv::core

/*
 * Turns one run of the docker client into a DockerOutput. When the runner itself fails, the result
 * carries its error and empty output; when docker exits with a failure, the status text stands
 * beside whatever docker printed.
 */
#include "internal/core/docker_cli.hpp"

#include <utility>

namespace kv::core {

const std::string& DockerOutput::failureText() const {
  // Static, so the returned reference stays valid when there is no failure.
  static const std::string none;
  return failure ? failure->message() : none;
}

DockerOutput runDocker(utils::ProcessRunner& runner, std::vector<std::string> args,
                       std::optional<std::string> stdinText) {
  utils::Command cmd{.program = "docker",
                     .args = std::move(args),
                     .stdoutMode = utils::Output::Capture,
                     .stderrMode = utils::Output::Merge};
  if (stdinText) {
    cmd.stdinMode = utils::Input::Text;
    cmd.stdinText = std::move(*stdinText);
  }
  auto result = runner.run(cmd);
  if (!result) return {.failure = result.error(), .output = ""};
  DockerOutput out{.failure = std::nullopt, .output = std::move(result->out)};
  if (!result->ok()) out.failure = Error(result->statusText());
  return out;
}

}  // namespace kv::core

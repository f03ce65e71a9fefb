// What the engine leaves running when its service stops: containers that
// live on (live-restore, KillMode=process, `--restart=always`), containerd and
// its shims. An uninstall ends them before the binaries and data go.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/logger/logger.hpp"
#include "internal/pkg/utils/process.hpp"

namespace kv::core {

// Stops and removes every container of the engine, the application's and
// any other, since the engine and its data are going. Nothing to do when the
// engine does not answer.
[[nodiscard]] Status RemoveAllContainers(utils::ProcessRunner& runner, logger::Logger& log);

// The processes that run one of the engine's programs installed in binDir
// (dockerd, containerd, its shims, runc, docker-proxy), and no others.
std::vector<pid_t> EngineProcesses(const std::string& binDir);

// Waits up to `limit` for the engine's processes to end; those still there
// are then killed (they are the engine being removed) and waited for a little
// longer. Fails naming what is left.
[[nodiscard]] Status WaitForEngineExit(const std::string& binDir, std::chrono::milliseconds limit, logger::Logger& log);

}  // namespace kv::core

// The health gate a release passes before it counts: within the time
// allowed, every service's container runs without restarting, every one with
// a health check reports healthy, and the health URL, when there is one,
// answers 2xx. What a failing service showed is kept for the release's record.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/release_store.hpp"
#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/utils/process.hpp"

namespace kv::core {

struct GateSettings {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Sleep = std::function<void(std::chrono::milliseconds)>;

  std::string project;                // docker-compose's project name
  std::vector<std::string> services;  // every service of the release
  std::chrono::milliseconds timeout{120000};
  // How long every service (and the URL) must stay good, look after look,
  // before the gate passes; a look that is not good starts it again. A gate
  // that began settling before its timeout may settle past it.
  std::chrono::milliseconds settle{0};
  std::string healthURL;  // empty: not asked
  std::chrono::milliseconds poll{1000};
  Clock now = [] { return std::chrono::steady_clock::now(); };
  Sleep sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
};

struct GateResult {
  bool passed = false;
  std::string reason;  // one line, when not passed
  std::vector<ServiceProblem> problems;
};

// How one container stands, from `docker inspect`.
struct ContainerState {
  std::string status;  // running, exited, restarting, created, ...
  int exitCode = 0;
  int restarts = 0;
  std::string health;  // healthy, unhealthy, starting; empty without a check
};

// Whether the container passes, and when it cannot pass any more (exited,
// unhealthy, restarted since the gate began) why not.
struct Verdict {
  bool ok = false;
  std::string failed;   // set when waiting longer cannot help
  std::string waiting;  // what it still waits for
};
Verdict Judge(const ContainerState& state, int restartsAtStart);

// Parses "status exitcode restarts health" as the gate's inspect prints it.
ContainerState ParseContainerState(const std::string& line);

[[nodiscard]] GateResult RunHealthGate(utils::ProcessRunner& runner, const GateSettings& settings);

}  // namespace kv::core

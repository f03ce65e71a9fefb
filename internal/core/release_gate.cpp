/*
 * Watches a release's containers through the docker command until they have all stayed good long
 * enough, one has failed for good, or time is up. Each look lists the containers of every service,
 * reads a state line for each, and has Judge turn it into passed, waiting or failed. The health
 * URL is asked only when no container is waiting. Failed docker commands read as empty output,
 * which makes a container count as missing or gone, not as good.
 */
#include "internal/core/release_gate.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "internal/pkg/registry/http.hpp"
#include "internal/pkg/utils/redact.hpp"
#include "internal/pkg/utils/strings.hpp"

namespace kv::core {
namespace {

// Health comes last because it may be absent: "running 0 2 healthy" and "running 0 2" both parse,
// the second leaving health empty.
constexpr const char* kStateFormat =
    "{{.State.Status}} {{.State.ExitCode}} {{.RestartCount}} {{if .State.Health}}{{.State.Health.Status}}{{end}}";
constexpr const char* kHealthFormat = "{{if .State.Health}}{{range .State.Health.Log}}{{.Output}}\n{{end}}{{end}}";
constexpr std::size_t kKeptText = 2000;

std::string tail(std::string text) {
  text = utils::TrimSpace(text);
  // Keeps the end, where the latest output is: of 2500 bytes the first 500 are dropped.
  return text.size() > kKeptText ? text.substr(text.size() - kKeptText) : text;
}

// stderr is merged in, since docker logs passes on there what the container wrote to its own
// stderr.
std::string capture(utils::ProcessRunner& runner, const std::string& program, std::vector<std::string> args) {
  auto r = runner.Run({.program = program,
                       .args = std::move(args),
                       .stdoutMode = utils::Output::Capture,
                       .stderrMode = utils::Output::Merge});
  return r && r->Ok() ? r->out : "";
}

// Asked of the engine by compose's labels: docker-compose itself takes
// a second and more to start, on every poll.
std::vector<std::string> containers(utils::ProcessRunner& runner, const GateSettings& s, const std::string& service) {
  // -a lists stopped containers too, so one that exited is judged as failed with its exit code
  // instead of passing for "no container".
  std::vector<std::string> ids;
  std::istringstream lines(
      capture(runner, "docker",
              {"ps", "-a", "-q", "--filter", "label=com.docker.compose.project=" + s.project, "--filter",
               "label=com.docker.compose.service=" + service, "--filter", "label=com.docker.compose.oneoff=False"}));
  for (std::string id; std::getline(lines, id);)
    if (!utils::TrimSpace(id).empty()) ids.push_back(utils::TrimSpace(id));
  return ids;
}

ServiceProblem problemOf(utils::ProcessRunner& runner, const std::string& service, const std::string& id,
                         const std::string& state) {
  return {.service = service,
          .state = state,
          .health = tail(capture(runner, "docker", {"inspect", "--format", kHealthFormat, id})),
          .logs = tail(capture(runner, "docker", {"logs", "--tail", "20", id}))};
}

// Empty when the URL answers 2xx; otherwise what it did. The URL is told
// without its password: this reaches the screen, the logs, the audit log and
// the release's record.
std::string urlProblem(const std::string& url) {
  const std::string shown = utils::RedactURLCredentials(url);
  auto answer = registry::Perform({.url = url, .connectTimeoutSeconds = 2, .timeoutSeconds = 5});
  // The error's message may repeat the URL, so it is redacted as well.
  if (!answer)
    return fmt::format("{} did not answer: {}", shown, utils::RedactURLCredentials(answer.error().message()));
  if (answer->status < 200 || answer->status > 299) return fmt::format("{} answered HTTP {}", shown, answer->status);
  return "";
}

}  // namespace

ContainerState ParseContainerState(const std::string& line) {
  ContainerState s;
  std::istringstream in(line);
  in >> s.status >> s.exitCode >> s.restarts >> s.health;
  return s;
}

// The order matters: an exit or a new restart is final even if the container happens to run at
// this look. Seen first with 2 restarts, it fails at 3. A running container without a health check
// passes.
Verdict Judge(const ContainerState& s, int restartsAtStart) {
  if (s.status == "exited" || s.status == "dead") return {.failed = fmt::format("{} ({})", s.status, s.exitCode)};
  if (s.restarts > restartsAtStart) return {.failed = fmt::format("restarting ({} restarts)", s.restarts)};
  if (s.status != "running") return {.waiting = s.status.empty() ? "gone" : s.status};
  if (s.health == "unhealthy") return {.failed = "unhealthy"};
  if (s.health == "starting") return {.waiting = "health check starting"};
  return {.ok = true};
}

GateResult RunHealthGate(utils::ProcessRunner& runner, const GateSettings& s) {
  const auto deadline = s.now() + s.timeout;
  std::map<std::string, int> restartsAtStart;
  std::optional<std::chrono::steady_clock::time_point> goodSince;
  for (;;) {
    std::map<std::string, std::pair<std::string, std::string>> waiting;  // service -> container, why
    for (const auto& service : s.services) {
      const auto ids = containers(runner, s, service);
      if (ids.empty()) waiting[service] = {"", "no container"};
      for (const auto& id : ids) {
        const ContainerState state =
            ParseContainerState(capture(runner, "docker", {"inspect", "--format", kStateFormat, id}));
        // emplace keeps the first value, so each container is measured against the count at its
        // first look, and restarts from before the gate do not count.
        const int start = restartsAtStart.emplace(id, state.restarts).first->second;
        const Verdict v = Judge(state, start);
        // Returns at once without using up the timeout, since waiting longer cannot help.
        if (!v.failed.empty()) {
          return {.reason = fmt::format("service {} is {}", service, v.failed),
                  .problems = {problemOf(runner, service, id, v.failed)}};
        }
        if (!v.ok) waiting[service] = {id, v.waiting};
      }
    }
    std::string urlWhy = waiting.empty() && !s.healthURL.empty() ? urlProblem(s.healthURL) : "";
    const auto now = s.now();
    if (waiting.empty() && urlWhy.empty()) {
      if (!goodSince) goodSince = now;
      if (now - *goodSince >= s.settle) return {.passed = true};
      // Sleeps no longer than what is left to settle: with settle at 2500 ms and poll at 1000 ms,
      // the sleeps are about 1000, 1000 and 500 ms.
      s.sleep(std::min(s.poll, std::chrono::duration_cast<std::chrono::milliseconds>(*goodSince + s.settle - now)));
      continue;
    }
    goodSince.reset();
    // Looked at only after a look that was not good, so even a timeout of zero gets one full look.
    if (now >= deadline) {
      GateResult failed;
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(s.timeout).count();
      // The map is ordered by name, so the reason names the first waiting service by name, while
      // the problems hold each one.
      for (const auto& [service, why] : waiting) {
        failed.problems.push_back(problemOf(runner, service, why.first, why.second));
        if (failed.reason.empty())
          failed.reason = fmt::format("service {} is {} after {} s", service, why.second, secs);
      }
      // No service was waiting, so it was the URL that kept the gate from passing.
      if (failed.reason.empty()) failed.reason = fmt::format("{} after {} s", urlWhy, secs);
      return failed;
    }
    s.sleep(s.poll);
  }
}

}  // namespace kv::core

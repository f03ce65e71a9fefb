/*
 * Works through the docker command while the engine still answers, and through /proc once it is
 * stopping. RemoveAllContainers therefore has to come first: with the daemon gone it has nothing
 * to ask and still returns success. WaitForEngineExit polls EngineProcesses, kills what outlasts
 * the limit, then polls again. No state is kept between calls; each look at /proc starts afresh.
 */
#include "internal/core/engine_stop.hpp"

#include <signal.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace kv::core {
namespace {

namespace fs = std::filesystem;

// Compared as whole paths under binDir, so a program of the same name installed elsewhere is left
// alone. One not listed here is neither waited for nor killed.
constexpr const char* kEnginePrograms[] = {"dockerd",      "containerd", "containerd-shim", "containerd-shim-runc-v2",
                                           "docker-proxy", "runc",       "docker-init"};

// Looks before it checks the clock, so a limit of zero still succeeds when nothing runs. With 250
// ms the looks come at about 0, 100, 200 and 300 ms, and the last one gives up.
bool waitUntilGone(const std::string& binDir, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!EngineProcesses(binDir).empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace

Status RemoveAllContainers(utils::ProcessRunner& runner, logger::Logger& log) {
  auto listed = runner.Run({.program = "docker",
                            .args = {"ps", "-aq"},
                            .stdoutMode = utils::Output::Capture,
                            .stderrMode = utils::Output::Discard});
  if (!listed || !listed->Ok()) {
    log.Info("The engine does not answer; no container to remove");
    return {};
  }
  std::vector<std::string> ids;
  std::istringstream in(listed->out);
  for (std::string id; in >> id;) ids.push_back(id);
  if (ids.empty()) return {};
  log.Info(fmt::format("Removing {} container(s) of the engine", ids.size()));
  // Without -v: a container's anonymous volumes may hold a database (an
  // image that declares its data folder a volume, run with no volume of the
  // project's), and outlive it, as named ones do, for the uninstall to keep
  // or remove.
  std::vector<std::string> args = {"rm", "-f"};
  args.insert(args.end(), ids.begin(), ids.end());
  auto removed = runner.Run(
      {.program = "docker", .args = args, .stdoutMode = utils::Output::Discard, .stderrMode = utils::Output::Capture});
  if (!removed) return failWrap("failed to remove containers", removed.error());
  if (!removed->Ok()) return failf("failed to remove containers: %s: %s", removed->StatusText(), removed->err);
  return {};
}

std::vector<pid_t> EngineProcesses(const std::string& binDir) {
  std::vector<std::string> programs;
  for (const char* name : kEnginePrograms) programs.push_back((fs::path(binDir) / name).string());
  std::vector<pid_t> pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkEc;
    std::string exe = fs::read_symlink(it->path() / "exe", linkEc).string();
    // The link cannot be read for a kernel thread or for a process that has just ended; there is
    // no path to compare, so it is passed over.
    if (linkEc) continue;
    // A binary removed while it runs reads "<path> (deleted)".
    if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
    if (std::find(programs.begin(), programs.end(), exe) != programs.end()) pids.push_back(std::stoi(name));
  }
  return pids;
}

Status WaitForEngineExit(const std::string& binDir, std::chrono::milliseconds limit, logger::Logger& log) {
  if (waitUntilGone(binDir, limit)) return {};
  const auto left = EngineProcesses(binDir);
  log.Warn(fmt::format("The engine's processes did not stop within {} s; killing {} of them",
                       std::chrono::duration_cast<std::chrono::seconds>(limit).count(), left.size()));
  // The result of kill is not looked at, since a process may have ended since the listing; the
  // second wait decides.
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  if (waitUntilGone(binDir, std::chrono::seconds(5))) return {};
  std::string pids;
  for (pid_t pid : EngineProcesses(binDir)) pids += (pids.empty() ? "" : ", ") + std::to_string(pid);
  return failf("the engine's processes did not stop (pids %s)", pids);
}

}  // namespace kv::core

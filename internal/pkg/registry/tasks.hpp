// Runs a list of tasks on a few threads, every task to its end: one failure
// does not stop the others, and each failure stays with its task.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "internal/pkg/errors/errors.hpp"

namespace kv::registry {

// The error of each task that failed, at its task's index. At most `limit`
// tasks run at once; tasks start in list order.
inline std::vector<std::optional<Error>> RunLimited(const std::vector<std::function<Status()>>& tasks, int limit) {
  std::vector<std::optional<Error>> errors(tasks.size());
  std::atomic<std::size_t> next{0};
  const auto worker = [&] {
    for (std::size_t i = next++; i < tasks.size(); i = next++) {
      if (auto s = tasks[i](); !s) errors[i] = s.error();
    }
  };
  const std::size_t threads = std::min<std::size_t>(std::max(limit, 1), tasks.size());
  {
    std::vector<std::jthread> pool;
    for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
  }
  return errors;
}

}  // namespace kv::registry

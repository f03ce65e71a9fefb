// A logger for unit tests that keeps every line in memory, so a test can
// check what a component reports and that no secret reaches a log line.
#pragma once

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "internal/pkg/logger/logger.hpp"

namespace kv::testing {

class RecordingLogger final : public logger::Logger {
 public:
  struct Line {
    logger::Level level;
    std::string msg;
  };

  void Close() override {}
  void Debug(std::string_view msg, const logger::Fields&, std::source_location) override {
    add(logger::Level::Debug, msg);
  }
  void Info(std::string_view msg, const logger::Fields&, std::source_location) override {
    add(logger::Level::Info, msg);
  }
  void Warn(std::string_view msg, const logger::Fields&, std::source_location) override {
    add(logger::Level::Warn, msg);
  }
  void Error(std::string_view msg, const logger::Fields&, std::source_location) override {
    add(logger::Level::Error, msg);
  }
  [[noreturn]] void Fatal(std::string_view, const logger::Fields&, std::source_location) override { std::abort(); }
  [[noreturn]] void Panic(std::string_view, const logger::Fields&, std::source_location) override { std::abort(); }

  std::vector<Line> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(l.msg);
    return out;
  }

 private:
  void add(logger::Level level, std::string_view msg) {
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::string(msg)});
  }

  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace kv::testing

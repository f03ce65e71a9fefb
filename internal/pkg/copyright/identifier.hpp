// The host identifier: a UUID-shaped text hashed (SHA3-512) from the host's
// lasting facts (see hardware.hpp), so that every run on one host, and every
// log line it writes, carries the same one. Cached per object for a while.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/pkg/errors/errors.hpp"

namespace kv::copyright {

struct IdentifierConfig {
  std::chrono::nanoseconds CacheDuration = std::chrono::hours(24);
  // Extra bytes hashed in: identifiers of one's own for the same host.
  std::vector<uint8_t> Salt;
  bool UseHardwareInfo = true;
  std::function<Result<std::string>()> CustomGenerator;
  // Where the hardware dump comes from; the real readers unless a test says otherwise.
  std::function<Result<std::string>()> HardwareSource;
};

class HardwareIdentifier {
 public:
  // Safe from several threads.
  [[nodiscard]] Result<std::string> GetIdentifier();

 private:
  friend std::shared_ptr<HardwareIdentifier> NewHardwareIdentifier(std::optional<IdentifierConfig>);
  explicit HardwareIdentifier(IdentifierConfig config) : config_(std::move(config)) {}

  bool isValid() const;  // REQUIRES: mu_ held
  [[nodiscard]] Result<std::string> generateIdentifier();
  [[nodiscard]] Result<std::string> getHardwareInfo() const;

  std::string identifier_;
  std::chrono::system_clock::time_point expiresAt_;
  mutable std::shared_mutex mu_;
  const IdentifierConfig config_;
};

// Without settings: 24 hours, no salt, hardware facts on.
std::shared_ptr<HardwareIdentifier> NewHardwareIdentifier(std::optional<IdentifierConfig> config = std::nullopt);

// 8-4-4-4-12 lower-case hex from the first 16 bytes.
[[nodiscard]] Result<std::string> formatUUID(const std::vector<uint8_t>& data);

}  // namespace kv::copyright

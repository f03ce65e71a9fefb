#include "internal/pkg/copyright/identifier.hpp"

#include <mutex>

#include "internal/pkg/copyright/hardware.hpp"
#include "internal/pkg/utils/digest.hpp"

namespace kv::copyright {
namespace {

// The facts in the order of trust: the machine ID and the root disk's serial
// can be read by every user and outlive reboots and address changes; the
// firmware's UUID (readable by root only) and the physical interfaces'
// addresses serve where neither exists, as in a minimal container image.
Result<std::string> realHardwareInfo() {
  std::string dump;
  // A reader that fails adds nothing; only an empty whole is an error.
  if (auto r = GetMachineID()) dump += *r + "\n";
  if (auto r = GetDiskInfo()) dump += *r;
  if (dump.empty()) {
    if (auto r = GetProductUUID()) dump += *r + "\n";
  }
  if (dump.empty()) {
    if (auto r = GetNetworkInfo()) dump += *r;
  }
  if (dump.empty()) return fail("no hardware information available");
  return dump;
}

}  // namespace

std::shared_ptr<HardwareIdentifier> NewHardwareIdentifier(std::optional<IdentifierConfig> config) {
  return std::shared_ptr<HardwareIdentifier>(new HardwareIdentifier(config.value_or(IdentifierConfig{})));
}

Result<std::string> formatUUID(const std::vector<uint8_t>& data) {
  if (data.size() < 16) return fail("insufficient data for UUID generation");
  std::string out;
  static const int kGroups[] = {4, 2, 2, 2, 6};
  size_t i = 0;
  for (int g = 0; g < 5; ++g) {
    if (g) out += '-';
    for (int k = 0; k < kGroups[g]; ++k) out += fmt::format("{:02x}", data[i++]);
  }
  return out;
}

bool HardwareIdentifier::isValid() const {
  return !identifier_.empty() && std::chrono::system_clock::now() < expiresAt_;
}

Result<std::string> HardwareIdentifier::GetIdentifier() {
  {
    std::shared_lock lock(mu_);
    if (isValid()) return identifier_;
  }
  return generateIdentifier();
}

Result<std::string> HardwareIdentifier::getHardwareInfo() const {
  return config_.HardwareSource ? config_.HardwareSource() : realHardwareInfo();
}

Result<std::string> HardwareIdentifier::generateIdentifier() {
  std::unique_lock lock(mu_);
  if (isValid()) return identifier_;

  // A fixed prefix keeps the identifier from being a bare hash of the
  // machine ID, which other programs may hash too.
  std::string input = "korvanta host identifier\n";
  input.append(config_.Salt.begin(), config_.Salt.end());
  if (config_.UseHardwareInfo) {
    auto hw = getHardwareInfo();
    if (!hw) return failWrap("failed to get hardware info", hw.error());
    input += *hw;
  }
  if (config_.CustomGenerator) {
    auto custom = config_.CustomGenerator();
    if (!custom) return failWrap("custom generator failed", custom.error());
    input += *custom;
  }
  utils::Hasher sha3(utils::DigestKind::Sha3_512);
  sha3.update(input);
  auto text = formatUUID(sha3.bytes());
  if (!text) return failWrap("failed to format UUID", text.error());
  identifier_ = *text;
  expiresAt_ = std::chrono::system_clock::now() + config_.CacheDuration;
  return identifier_;
}

}  // namespace kv::copyright

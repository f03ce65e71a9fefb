#include "internal/pkg/copyright/identifier.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <mutex>

#include "internal/pkg/copyright/hardware.hpp"

namespace kv::copyright {
namespace {

Result<std::vector<uint8_t>> sha3_512(const std::string& input) {
  std::vector<uint8_t> digest(64);
  unsigned len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha3_512(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, input.data(), input.size()) == 1 && EVP_DigestFinal_ex(ctx, digest.data(), &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || len != 64) return fail("SHA3-512 is not available");
  return digest;
}

Result<std::string> realHardwareInfo() {
  std::string dump;
  // A reader that fails adds nothing; only an empty whole is an error.
  if (auto r = GetCPUInfo()) dump += *r;
  if (auto r = GetMemoryInfo()) dump += *r;
  if (auto r = GetDiskInfo()) dump += *r;
  if (auto r = GetNetworkInfo()) dump += *r;
  if (dump.empty()) return fail("no hardware information available");
  return dump;
}

}  // namespace

Result<std::vector<uint8_t>> NewSalt() {
  std::vector<uint8_t> salt(32);
  size_t got = 0;
  while (got < salt.size()) {
    ssize_t n = getrandom(salt.data() + got, salt.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errnoError("failed to read random salt"));
    }
    got += static_cast<size_t>(n);
  }
  return salt;
}

std::shared_ptr<HardwareIdentifier> NewHardwareIdentifier(std::optional<IdentifierConfig> config) {
  IdentifierConfig c;
  if (config) {
    c = std::move(*config);
  } else {
    // getrandom only fails on kernels without it; the salt is then empty and
    // the time alone keeps identifiers apart.
    if (auto salt = NewSalt()) c.Salt = std::move(*salt);
  }
  return std::shared_ptr<HardwareIdentifier>(new HardwareIdentifier(std::move(c)));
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

  const auto now = std::chrono::system_clock::now();
  std::string input =
      std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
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
  KV_ASSIGN_OR_RETURN(auto digest, sha3_512(input));
  auto text = formatUUID(digest);
  if (!text) return failWrap("failed to format UUID", text.error());
  identifier_ = *text;
  expiresAt_ = std::chrono::system_clock::now() + config_.CacheDuration;
  return identifier_;
}

}  // namespace kv::copyright

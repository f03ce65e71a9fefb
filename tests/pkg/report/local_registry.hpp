// A real Docker registry (the bundle's `registry` binary) for tests that run
// inside the sandbox, and a small client that fills it over its HTTP API.
#pragma once

#include <memory>
#include <string>

#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/utils/system.hpp"

namespace kv::testing {

// The bundle's registry binary: $KV_BUNDLE_DIR/x86_64/registry, else
// $KV_BUILD_DIR/bundle/x86_64/registry.
std::string BundleFile(const std::string& relative);

class LocalRegistry {
 public:
  // Starts `registry serve` on `addr` ("127.0.0.1:5000") with its storage in
  // a fresh folder under `storageDir`, and waits until /v2/ answers.
  [[nodiscard]] static Result<std::unique_ptr<LocalRegistry>> Start(const std::string& addr,
                                                                     const std::string& storageDir);
  ~LocalRegistry();  // stops the registry

  const std::string& base() const { return base_; }

  // Uploads a tiny config blob and a schema 2 manifest tagged name:tag.
  [[nodiscard]] Status PushImage(const std::string& name, const std::string& tag);

 private:
  LocalRegistry() = default;
  std::string base_;
  std::unique_ptr<utils::Child> child_;
};

}  // namespace kv::testing

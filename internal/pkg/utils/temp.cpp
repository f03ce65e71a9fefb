/*
 * Creates folders that delete themselves and keeps a mutex-guarded set of paths for whole-process
 * cleanup. Create makes the folder, and the private constructor registers it. The destructor
 * deletes the folder and drops the entry, while RemoveTemporaries deletes whatever is still in the
 * set.
 */
#include "internal/pkg/utils/temp.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

namespace kv::utils {
namespace {

namespace fs = std::filesystem;

struct Registry {
  std::mutex mu;
  std::set<std::string> paths;
};

Registry& registry() {
  static Registry* r = new Registry;  // used by the exit path after main's objects may be gone
  return *r;
}

}  // namespace

std::string TempRoot() {
  const char* dir = std::getenv("TMPDIR");
  return (dir && *dir) ? std::string(dir) : std::string("/tmp");
}

void TrackTemporary(const std::string& path) {
  std::lock_guard lock(registry().mu);
  registry().paths.insert(path);
}

void ForgetTemporary(const std::string& path) {
  std::lock_guard lock(registry().mu);
  registry().paths.erase(path);
}

void RemoveTemporaries() {
  std::lock_guard lock(registry().mu);
  for (const auto& p : registry().paths) {
    std::error_code ec;
    fs::remove_all(p, ec);
  }
  registry().paths.clear();
}

Result<TempDir> TempDir::Create(const std::string& prefix) {
  std::string templ = TempRoot() + "/" + prefix + "XXXXXX";
  // mkdtemp writes the chosen name over the X's in templ, so the string moved on afterwards is the
  // real path.
  if (::mkdtemp(templ.data()) == nullptr) return std::unexpected(errnoError("mkdtemp " + templ));
  return TempDir(std::move(templ));
}

TempDir::TempDir(std::string path) : path_(std::move(path)) { TrackTemporary(path_); }

// Emptying the source makes its destructor return early; the registry entry stays valid, since the
// path is unchanged.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Deleted before being forgotten, so an exit in between still finds the path registered.
  fs::remove_all(path_, ec);
  ForgetTemporary(path_);
}

}  // namespace kv::utils

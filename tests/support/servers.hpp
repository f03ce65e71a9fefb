// Real servers for tests: the bundle's Docker engine and image registry, and
// the host's MariaDB, each started in a private folder, waited for until it
// answers, and stopped (with its folder removed) when its handle goes away.
//
// Free of GoogleTest: every operation returns a kv::Result whose error says
// what did not come up and quotes the server's last log lines.
//
// The engine binds the fixed socket /run/docker.sock, so Dockerd refuses to
// start outside the test sandbox (tests/sandbox/run.sh). The registry and
// MariaDB bind 127.0.0.1 on a port of the caller's choice (0: a free one) and
// run anywhere, as root.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/utils/process.hpp"

namespace kv::testsupport {

// ---------------------------------------------------------------------------
// Where things are.

// KV_SOURCE_DIR, KV_BUILD_DIR, KV_BUNDLE_DIR as the test harness sets them
// (KV_BUNDLE_DIR defaults to KV_BUILD_DIR/bundle).
std::string SourceDir();
std::string BuildDir();
std::string BundleDir();
// BundleDir()/x86_64: docker-28.0.0.tgz, registry, jq, docker-compose, images/.
std::string BundleArchDir();
// The archive images/<name> ("mysql#8.0.37") of the bundle.
std::string BundleImage(const std::string& name);

// True inside tests/sandbox/run.sh.
bool InSandbox();

// ---------------------------------------------------------------------------
// Small helpers.

// A private folder (mode 0700) under $TMPDIR or /tmp, removed with its
// contents when the object goes away.
class TempDir {
 public:
  [[nodiscard]] static Result<TempDir> Create(const std::string& prefix = "kv-test");
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
[[nodiscard]] Result<int> FreePort();

// Polls `ready` every `interval` until it returns true or `limit` passes.
bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit,
               std::chrono::milliseconds interval = std::chrono::milliseconds(100));

struct HttpResponse {
  long status = 0;  // 0: no answer at all
  std::string body;
};
// GET with optional basic authentication; a Unix socket path, when given,
// carries the request instead of TCP.
HttpResponse HttpGet(const std::string& url, const std::string& user = "", const std::string& password = "",
                     const std::string& unixSocket = "");

// Runs a program through the shared runner with both streams captured and
// merged; fails with "<program> <args>: exit status N: <output>".
[[nodiscard]] Result<std::string> RunOutput(const std::string& program, const std::vector<std::string>& args,
                                            const std::string& stdinText = "");

// Last `lines` lines of a text file ("" when unreadable).
std::string TailFile(const std::string& path, int lines = 20);

// ---------------------------------------------------------------------------
// The bundle's programs.

// Unpacks docker-28.0.0.tgz into dir and copies registry, jq and
// docker-compose next to the engine binaries; returns dir + "/docker", the
// folder that then holds every bundle program.
[[nodiscard]] Result<std::string> ExtractBundleBinaries(const std::string& dir);

// Puts dir in front of this process's PATH (children inherit it).
void PrependPath(const std::string& dir);

// ExtractBundleBinaries into a private folder that lives as long as the
// process, then PrependPath; returns the folder. Idempotent.
[[nodiscard]] Result<std::string> UseBundleBinaries();

// `docker load -i archive`; returns what it printed ("Loaded image: ...").
[[nodiscard]] Result<std::string> LoadImageArchive(const std::string& archive);
// Loads the named bundle archives, or all of images/ when names is empty.
[[nodiscard]] Status LoadBundleImages(const std::vector<std::string>& names = {});

// ---------------------------------------------------------------------------
// Docker engine.

struct DockerdOptions {
  std::string dataRoot;  // empty: a private folder
  std::vector<std::string> insecureRegistries;
  std::vector<std::string> extraArgs;  // appended to dockerd's command line
  std::chrono::seconds startLimit{60};
};

// dockerd from the bundle (extracted with UseBundleBinaries, which also puts
// docker on PATH), cgroupfs, its own data root, socket /run/docker.sock.
class Dockerd {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Dockerd>> Start(const DockerdOptions& options = {});
  ~Dockerd();

  // Stops the engine and waits for it; idempotent.
  Status Stop();
  const std::string& logPath() const { return log_; }

 private:
  Dockerd() = default;
  std::optional<TempDir> dir_;
  std::unique_ptr<utils::Child> child_;
  std::string log_;
};

// ---------------------------------------------------------------------------
// Image registry.

struct RegistryOptions {
  int port = 0;          // 0: a free port
  std::string user;      // with password: htpasswd authentication
  std::string password;  // reaches htpasswd on its standard input only
  std::string binary;    // empty: the bundle's registry
  bool accessLog = false;  // every request logged, for tests that count them
  std::string auth;        // YAML of the auth section (token auth); only without user
  std::string dataDir;     // where it stores blobs; empty: in its private folder
  std::chrono::seconds startLimit{30};
};

class Registry {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Registry>> Start(const RegistryOptions& options = {});
  ~Registry();
  Status Stop();

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string address() const;
  // GET /v2/<repository>/tags/list (with the registry's credentials).
  [[nodiscard]] Result<std::vector<std::string>> Tags(const std::string& repository) const;
  // GET /v2/_catalog
  [[nodiscard]] Result<std::vector<std::string>> Catalog() const;
  const std::string& logPath() const { return log_; }
  // The storage's root folder (docker/registry/v2/... below it).
  const std::string& dataDir() const { return data_; }

 private:
  Registry() = default;
  std::optional<TempDir> dir_;
  std::unique_ptr<utils::Child> child_;
  int port_ = 0;
  std::string user_, password_, log_, data_;
};

// ---------------------------------------------------------------------------
// MariaDB.

struct MariaDBOptions {
  int port = 0;  // 0: a free port
  std::string rootPassword = "kv-test-root";
  std::string database;  // created when not empty
  std::chrono::seconds startLimit{60};
};

// The host's mariadbd with a fresh data folder, root@localhost and root@'%'
// with the given password (mysql_native_password), listening on 127.0.0.1.
class MariaDB {
 public:
  [[nodiscard]] static Result<std::unique_ptr<MariaDB>> Start(const MariaDBOptions& options = {});
  ~MariaDB();
  Status Stop();

  int port() const { return port_; }
  const std::string& socketPath() const { return socket_; }
  // Runs SQL as root over the socket; returns the rows, tab-separated, one
  // per line, without column names.
  [[nodiscard]] Result<std::string> Query(const std::string& sql) const;

 private:
  MariaDB() = default;
  std::optional<TempDir> dir_;
  std::unique_ptr<utils::Child> child_;
  int port_ = 0;
  std::string socket_, clientConfig_, log_;
};

}  // namespace kv::testsupport

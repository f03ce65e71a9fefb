/*
 * Starts real servers for tests (a Docker engine, an image registry, a MariaDB) and stops them
 * again, with helpers for folders, ports, HTTP probes and commands. Each Start makes a temporary
 * folder, writes its settings there, launches the program through a shell that sends its output to
 * a log, and polls until the server answers, exits or runs out of time. The object owns both
 * process and folder: its destructor stops the process before the folder goes, also when Start
 * gives up halfway. A server that does not come up is reported with the tail of its log.
 */
#include "tests/support/servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <curl/curl.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace kv::testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return (v && *v) ? std::string(v) : fallback;
}

std::string joinArgs(const std::string& program, const std::vector<std::string>& args) {
  std::string s = program;
  for (const auto& a : args) s += " " + a;
  return s;
}

// True while the process exists and has not yet exited (a zombie counts as
// gone: it is only waiting to be collected).
bool running(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The program name stands in parentheses and may itself hold spaces or ')', so the search runs
  // from the end: in "12 (a) b) S 1" the last ')' is the one before " S", and the state letter
  // sits two places after it.
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

// Starts a long-running server with its output appended to `log`. The
// runner offers capture or discard only; a server's output must go to a file
// that outlives it and never fill a pipe, so sh redirects and then execs the
// server itself (the argument vector reaches it untouched).
Result<std::unique_ptr<utils::Child>> startServer(const std::string& program, const std::vector<std::string>& args,
                                                  const std::string& log) {
  utils::Command cmd;
  cmd.program = "/bin/sh";
  // The word "sh" becomes $0, so "$@" starts at the program. Because exec keeps the process id,
  // the child's Pid and Kill concern the server itself and not a shell in front of it. The log
  // path comes through the environment, so no character in it can be read as shell syntax.
  cmd.args = {"-c", "exec \"$@\" >>\"$KV_SERVER_LOG\" 2>&1", "sh", program};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.stdoutMode = utils::Output::Discard;
  cmd.stderrMode = utils::Output::Discard;
  cmd.extraEnv = {{"KV_SERVER_LOG", log}};
  auto child = utils::DefaultRunner().Start(cmd);
  if (!child) return failWrap("failed to start " + program, child.error());
  return std::move(*child);
}

// SIGTERM, then SIGKILL when the server has not ended within `grace`.
Status stopServer(std::unique_ptr<utils::Child>& child, std::chrono::seconds grace) {
  // An empty pointer means never started or already stopped, which lets a test call Stop and the
  // destructor call it again.
  if (!child) return {};
  child->Kill(SIGTERM);
  // Wait blocks, so it runs on a second thread while this one watches the time. The lambda uses
  // the caller's pointer by reference, so the child may be reset only after get() has returned.
  // After SIGKILL the same Wait collects the process.
  auto waiting = std::async(std::launch::async, [&child] { return child->Wait(); });
  if (waiting.wait_for(grace) != std::future_status::ready) child->Kill(SIGKILL);
  auto result = waiting.get();
  child.reset();
  if (!result) return std::unexpected(result.error());
  return {};
}

// Waits until `answers` or the server ends or the limit passes.
Status waitForServer(const std::string& what, const std::unique_ptr<utils::Child>& child, const std::string& log,
                     std::chrono::seconds limit, const std::function<bool()>& answers) {
  bool exited = false;
  bool done = WaitUntil(
      [&] {
        // The answer is asked for first, and the process is looked at only when there is none. A
        // server that died early, say on a bad setting, thus ends the wait at the next poll
        // instead of using up the whole limit.
        if (answers()) return true;
        exited = !running(child->Pid());
        return exited;
      },
      limit, 100ms);
  // WaitUntil gives true for an exit as well as for an answer, so only the flag tells the two
  // apart.
  if (done && !exited) return {};
  return failf("%s %s; last lines of %s:\n%s", what, exited ? "exited before it answered" : "did not answer in time",
               log, TailFile(log, 25));
}

void chmodOrIgnore(const std::string& path, fs::perms perms) {
  std::error_code ec;
  fs::permissions(path, perms, ec);
}

Status writeText(const std::string& path, const std::string& text, fs::perms perms) {
  {
    std::ofstream out(path, std::ios::trunc);
    if (!out) return std::unexpected(errnoError("failed to write " + path));
    out << text;
    // Flushing here makes a failed write, such as on a full disk, an error of this call; the
    // stream's destructor would drop it silently.
    if (!out.flush()) return std::unexpected(errnoError("failed to write " + path));
  }
  chmodOrIgnore(path, perms);
  return {};
}

size_t collect(char* data, size_t size, size_t n, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * n);
  // libcurl takes any count other than the full size as a write error and aborts the transfer.
  return size * n;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string SourceDir() { return envOr("KV_SOURCE_DIR", fs::current_path().string()); }
// Each folder defaults to one below the previous: with no variable set and /src as the current
// folder, the bundle is /src/build/bundle and its binaries lie in /src/build/bundle/x86_64.
// Setting KV_BUNDLE_DIR overrides the two before it.
std::string BuildDir() { return envOr("KV_BUILD_DIR", SourceDir() + "/build"); }
std::string BundleDir() { return envOr("KV_BUNDLE_DIR", BuildDir() + "/bundle"); }
std::string BundleArchDir() { return BundleDir() + "/x86_64"; }
std::string BundleImage(const std::string& name) { return BundleArchDir() + "/images/" + name; }
bool InSandbox() {
  // The environment alone could be set by hand; the marker file exists only
  // inside the sandbox's own root and names the same sandbox.
  const char* id = std::getenv("KV_SANDBOX_ID");
  if (id == nullptr) return false;
  std::ifstream marker("/usr/lib/kv-sandbox/marker");
  std::string named;
  // A missing or empty marker makes getline fail, so the answer is then false whatever the
  // environment says.
  return std::getline(marker, named) && named == id;
}

Result<TempDir> TempDir::Create(const std::string& prefix) {
  std::string base = envOr("TMPDIR", "/tmp");
  std::string pattern = base + "/" + prefix + "-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  // mkdtemp replaces the XXXXXX in place, so it needs a writable, null-terminated buffer rather
  // than the string itself.
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return std::unexpected(errnoError("failed to create a folder in " + base));
  return TempDir(std::string(buf.data()));
}

// An empty path marks an object that owns no folder. A moved-from string may keep its text, so it
// is cleared explicitly; otherwise both destructors would remove the same folder.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // The folder owned so far is removed before its path is overwritten, since nothing else
    // remembers it.
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // The error_code form reports a failed removal here instead of throwing, which in a destructor
  // would end the program.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Result<int> FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::unexpected(errnoError("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for any free port, and getsockname then reads back which one it gave.
  // The socket is closed before returning so that the server can bind the port itself.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The error is built before close, which may overwrite errno.
    auto err = errnoError("failed to find a free port");
    ::close(fd);
    return std::unexpected(err);
  }
  ::close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit,
               std::chrono::milliseconds interval) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The condition is tested before the clock, so it runs at least once even with a zero limit,
    // and once more after the last sleep. The limit is not a hard bound: a slow condition or that
    // last sleep can run past it.
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

HttpResponse HttpGet(const std::string& url, const std::string& user, const std::string& password,
                     const std::string& unixSocket) {
  static std::once_flag once;
  // curl_global_init must run once before any handle is used, and call_once keeps concurrent first
  // calls apart.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpResponse response;
  CURL* curl = curl_easy_init();
  if (!curl) return response;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  // Without this, libcurl may use signals for its timeouts, which is unsuitable in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The star turns off proxies for every host, so proxy variables in the environment cannot divert
  // requests meant for local servers.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (!user.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
  }
  if (!unixSocket.empty()) curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, unixSocket.c_str());
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  } else {
    // Status 0 stands for no complete HTTP answer, such as a refused connection or a timeout. HTTP
    // errors like 404 do not come here: curl counts them as successful transfers.
    response.status = 0;
  }
  curl_easy_cleanup(curl);
  return response;
}

Result<std::string> RunOutput(const std::string& program, const std::vector<std::string>& args,
                              const std::string& stdinText) {
  utils::Command cmd;
  cmd.program = program;
  cmd.args = args;
  if (!stdinText.empty()) {
    cmd.stdinMode = utils::Input::Text;
    cmd.stdinText = stdinText;
  }
  cmd.stdoutMode = utils::Output::Capture;
  cmd.stderrMode = utils::Output::Merge;
  auto result = utils::DefaultRunner().Run(cmd);
  if (!result) return failWrap(joinArgs(program, args), result.error());
  // A program that ran but ended badly is an error too, and its output goes into the message.
  if (!result->Ok()) {
    return failf("%s: %s: %s", joinArgs(program, args), result->StatusText(), result->out);
  }
  return result->out;
}

std::string TailFile(const std::string& path, int lines) {
  std::ifstream in(path);
  std::vector<std::string> all;
  std::string line;
  while (std::getline(in, line)) all.push_back(line);
  std::string out;
  // With 30 lines in the file and 25 wanted, output starts at index 5; a shorter file is given
  // whole. The comparison comes first because the unsigned subtraction would wrap around.
  size_t from = all.size() > static_cast<size_t>(lines) ? all.size() - lines : 0;
  for (size_t i = from; i < all.size(); ++i) out += all[i] + "\n";
  return out;
}

// ---------------------------------------------------------------------------

Result<std::string> ExtractBundleBinaries(const std::string& dir) {
  std::string archive = BundleArchDir() + "/docker-28.0.0.tgz";
  if (!fs::exists(archive)) {
    return failf("bundle archive %s is missing (run `make bundle`)", archive);
  }
  KV_TRY(RunOutput("tar", {"-xzf", archive, "-C", dir}));
  // The archive unpacks into a folder named docker. The other tools are copied beside its
  // programs, so one PATH entry serves them all.
  std::string bin = dir + "/docker";
  for (const char* name : {"registry", "jq", "docker-compose"}) {
    std::error_code ec;
    fs::copy_file(BundleArchDir() + "/" + name, bin + "/" + name, fs::copy_options::overwrite_existing, ec);
    if (ec) return failf("failed to copy the bundle's %s: %s", name, ec.message());
    chmodOrIgnore(bin + "/" + name, fs::perms(0755));
  }
  return bin;
}

void PrependPath(const std::string& dir) {
  std::string path = envOr("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  // Only the first entry counts: a folder further back in PATH is still put in front, so that its
  // programs win. Repeated calls do not make PATH longer.
  if (path == dir || path.starts_with(dir + ":")) return;
  ::setenv("PATH", (dir + ":" + path).c_str(), 1);
}

Result<std::string> UseBundleBinaries() {
  static std::mutex mu;
  // Statics keep the unpacked folder for the whole test process, so the work is done once and the
  // folder is removed at exit.
  static std::optional<TempDir> dir;
  static std::string bin;
  std::lock_guard lock(mu);
  if (!dir) {
    KV_ASSIGN_OR_RETURN(auto made, TempDir::Create("kv-bundle-bin"));
    KV_ASSIGN_OR_RETURN(bin, ExtractBundleBinaries(made.path()));
    // The folder is kept only after extraction succeeded. On failure the local object removes it
    // and the next call starts afresh. Moving the object does not rename the folder, so bin stays
    // valid.
    dir.emplace(std::move(made));
  }
  PrependPath(bin);
  return bin;
}

Result<std::string> LoadImageArchive(const std::string& archive) {
  return RunOutput("docker", {"load", "-i", archive});
}

Status LoadBundleImages(const std::vector<std::string>& names) {
  std::vector<std::string> paths;
  if (names.empty()) {
    std::error_code ec;
    // If the folder cannot be opened, ec is set and the iterator equals the end, so the loop is
    // skipped and the check after it reports the error.
    for (const auto& entry : fs::directory_iterator(BundleArchDir() + "/images", ec)) {
      if (!entry.is_directory()) paths.push_back(entry.path().string());
    }
    if (ec) return failf("failed to list the bundle's images: %s", ec.message());
  } else {
    for (const auto& n : names) paths.push_back(BundleImage(n));
  }
  for (const auto& p : paths) KV_TRY(LoadImageArchive(p));
  return {};
}

// ---------------------------------------------------------------------------

namespace {
constexpr const char* kDockerSocket = "/run/docker.sock";
// The body decides, so a failed connection, which leaves it empty, counts as no answer.
bool dockerAnswers() { return HttpGet("http://localhost/_ping", "", "", kDockerSocket).body == "OK"; }
}  // namespace

Result<std::unique_ptr<Dockerd>> Dockerd::Start(const DockerdOptions& options) {
  if (!InSandbox()) {
    return fail("dockerd binds /run/docker.sock: run the test through tests/sandbox/run.sh");
  }
  // Another engine on this socket would answer the readiness probe below and pass for the one
  // started here.
  if (dockerAnswers()) return fail("another engine already answers on /run/docker.sock");
  KV_ASSIGN_OR_RETURN(auto bin, UseBundleBinaries());
  std::unique_ptr<Dockerd> d(new Dockerd());
  KV_ASSIGN_OR_RETURN(auto dir, TempDir::Create("kv-dockerd"));
  d->dir_.emplace(std::move(dir));
  d->log_ = *d->dir_ / "dockerd.log";
  // The default lies in the server's own folder and goes with it; a data root named by the caller
  // is not removed by this class, so it can serve a later engine.
  std::string dataRoot = options.dataRoot.empty() ? *d->dir_ / "data" : options.dataRoot;
  // Its own (empty) settings file: /etc/docker/daemon.json belongs to the
  // installer under test.
  KV_TRY(writeText(*d->dir_ / "daemon.json", "{}\n", fs::perms(0644)));
  std::vector<std::string> args = {
      "--config-file", *d->dir_ / "daemon.json",       "--data-root", dataRoot,
      "--exec-opt",    "native.cgroupdriver=cgroupfs", "--host",      std::string("unix://") + kDockerSocket,
      "--pidfile",     *d->dir_ / "dockerd.pid",
  };
  // Containers get the sandbox's id as their parent cgroup.
  if (const char* id = std::getenv("KV_SANDBOX_ID")) {
    args.push_back("--cgroup-parent");
    args.push_back(id);
  }
  for (const auto& r : options.insecureRegistries) {
    args.push_back("--insecure-registry");
    args.push_back(r);
  }
  args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
  KV_ASSIGN_OR_RETURN(d->child_, startServer(bin + "/dockerd", args, d->log_));
  KV_TRY(waitForServer("dockerd", d->child_, d->log_, options.startLimit, dockerAnswers));
  return d;
}

Status Dockerd::Stop() { return stopServer(child_, 30s); }

// The body runs before the members are destroyed, so the engine has ended by the time its folder
// is removed.
Dockerd::~Dockerd() { (void)Stop(); }

// ---------------------------------------------------------------------------

Result<std::unique_ptr<Registry>> Registry::Start(const RegistryOptions& options) {
  std::unique_ptr<Registry> r(new Registry());
  if (options.port != 0) {
    r->port_ = options.port;
  } else {
    KV_ASSIGN_OR_RETURN(r->port_, FreePort());
  }
  r->user_ = options.user;
  r->password_ = options.password;
  KV_ASSIGN_OR_RETURN(auto dir, TempDir::Create("kv-registry"));
  r->dir_.emplace(std::move(dir));
  r->log_ = *r->dir_ / "registry.log";
  // As with the engine, a folder given by the caller stays after the registry has gone.
  r->data_ = options.dataDir.empty() ? *r->dir_ / "data" : options.dataDir;

  std::string config = fmt::format(
      "version: 0.1\n"
      "log:\n  level: warn\n  accesslog:\n    disabled: {}\n"
      "storage:\n  filesystem:\n    rootdirectory: {}\n  delete:\n    enabled: true\n"
      "http:\n  addr: 127.0.0.1:{}\n",
      options.accessLog ? "false" : "true", r->data_, r->port_);
  // A user name selects htpasswd and takes precedence over options.auth, which is inserted as it
  // stands below "auth:" and so must bring its own YAML indentation. With neither, the registry
  // asks for no login.
  if (!options.user.empty()) {
    // htpasswd reads the password from standard input (-i), never argv.
    KV_ASSIGN_OR_RETURN(auto line, RunOutput("htpasswd", {"-niB", options.user}, options.password + "\n"));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    KV_TRY(writeText(*r->dir_ / "htpasswd", line + "\n", fs::perms(0600)));
    config += fmt::format("auth:\n  htpasswd:\n    realm: kv-test\n    path: {}\n", *r->dir_ / "htpasswd");
  } else if (!options.auth.empty()) {
    config += "auth:\n" + options.auth;
  }
  KV_TRY(writeText(*r->dir_ / "config.yml", config, fs::perms(0600)));

  std::string binary = options.binary.empty() ? BundleArchDir() + "/registry" : options.binary;
  if (!fs::exists(binary)) return failf("registry binary %s is missing (run `make bundle`)", binary);
  KV_ASSIGN_OR_RETURN(r->child_, startServer(binary, {"serve", *r->dir_ / "config.yml"}, r->log_));
  std::string probe = fmt::format("http://127.0.0.1:{}/v2/", r->port_);
  KV_TRY(waitForServer("registry", r->child_, r->log_, options.startLimit, [&probe] {
    // The probe sends no credentials, so a registry with authentication answers 401, which proves
    // just as well that it is up.
    long s = HttpGet(probe).status;
    return s == 200 || s == 401;
  }));
  return r;
}

std::string Registry::address() const { return fmt::format("127.0.0.1:{}", port_); }

Result<std::vector<std::string>> Registry::Tags(const std::string& repository) const {
  auto res = HttpGet(fmt::format("http://{}/v2/{}/tags/list", address(), repository), user_, password_);
  if (res.status != 200) {
    return failf("tags of %s: HTTP %d: %s", repository, static_cast<int>(res.status), res.body);
  }
  // With exceptions turned off, a body that is not JSON gives a discarded value, which is not an
  // object. That case and "tags": null both yield an empty list, not an error.
  auto doc = nlohmann::json::parse(res.body, nullptr, false);
  std::vector<std::string> tags;
  if (doc.is_object() && doc.contains("tags") && doc["tags"].is_array()) {
    for (const auto& t : doc["tags"]) tags.push_back(t.get<std::string>());
  }
  return tags;
}

Result<std::vector<std::string>> Registry::Catalog() const {
  auto res = HttpGet(fmt::format("http://{}/v2/_catalog", address()), user_, password_);
  if (res.status != 200) return failf("catalog: HTTP %d: %s", static_cast<int>(res.status), res.body);
  auto doc = nlohmann::json::parse(res.body, nullptr, false);
  std::vector<std::string> repos;
  if (doc.is_object() && doc.contains("repositories") && doc["repositories"].is_array()) {
    for (const auto& t : doc["repositories"]) repos.push_back(t.get<std::string>());
  }
  return repos;
}

Status Registry::Stop() { return stopServer(child_, 10s); }

Registry::~Registry() { (void)Stop(); }

// ---------------------------------------------------------------------------

namespace {

// A value inside single quotes of a MariaDB SQL literal.
std::string sqlQuote(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

// A value inside double quotes of an option file.
std::string optionQuote(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<MariaDB>> MariaDB::Start(const MariaDBOptions& options) {
  std::unique_ptr<MariaDB> m(new MariaDB());
  if (options.port != 0) {
    m->port_ = options.port;
  } else {
    KV_ASSIGN_OR_RETURN(m->port_, FreePort());
  }
  KV_ASSIGN_OR_RETURN(auto dir, TempDir::Create("kv-mariadb"));
  m->dir_.emplace(std::move(dir));
  std::string data = *m->dir_ / "data";
  m->socket_ = *m->dir_ / "mysqld.sock";
  m->log_ = *m->dir_ / "error.log";
  m->clientConfig_ = *m->dir_ / "client.cnf";
  std::vector<std::string> asUser;
  // mariadbd refuses to run as root unless told so by name. The same option goes to all three
  // steps, so the data files keep one owner.
  if (::geteuid() == 0) asUser = {"--user=root"};

  // The option --no-defaults must come first to take effect; it keeps the host's own option files
  // from changing the test server.
  std::vector<std::string> install = {"--no-defaults", "--datadir=" + data, "--auth-root-authentication-method=normal",
                                      "--skip-test-db"};
  install.insert(install.end(), asUser.begin(), asUser.end());
  KV_TRY_WRAP(RunOutput("mariadb-install-db", install), "failed to create the MariaDB data folder");

  // The password travels on the bootstrap server's standard input only. The
  // extra root accounts of install-db (127.0.0.1, ::1, the host name) carry
  // no password and would win over root@'%' for TCP clients.
  std::string pw = sqlQuote(options.rootPassword);
  // The delete must spare the localhost row, which ALTER USER needs below. The first FLUSH
  // PRIVILEGES loads the grant tables, which a bootstrap server starts without; until then it
  // refuses account statements.
  std::string sql = "DELETE FROM mysql.global_priv WHERE Host <> 'localhost';\nFLUSH PRIVILEGES;\n";
  sql += "ALTER USER 'root'@'localhost' IDENTIFIED BY '" + pw + "';\n";
  sql += "CREATE USER 'root'@'%' IDENTIFIED BY '" + pw + "';\n";
  sql += "GRANT ALL PRIVILEGES ON *.* TO 'root'@'%' WITH GRANT OPTION;\n";
  if (!options.database.empty()) {
    std::string db;
    // Inside backticks a backtick is written twice, so a`b becomes a``b.
    for (char c : options.database) db += (c == '`') ? std::string("``") : std::string(1, c);
    sql += "CREATE DATABASE `" + db + "`;\n";
  }
  sql += "FLUSH PRIVILEGES;\n";
  std::vector<std::string> boot = {"--no-defaults", "--datadir=" + data, "--bootstrap", "--skip-networking",
                                   "--log-error=" + m->log_};
  boot.insert(boot.end(), asUser.begin(), asUser.end());
  KV_TRY_WRAP(RunOutput("mariadbd", boot, sql), "failed to set the MariaDB root password");

  KV_TRY(writeText(
      m->clientConfig_,
      "[client]\nuser=root\npassword=\"" + optionQuote(options.rootPassword) + "\"\nsocket=" + m->socket_ + "\n",
      fs::perms(0600)));

  std::vector<std::string> serve = {"--no-defaults",
                                    "--datadir=" + data,
                                    "--port=" + std::to_string(m->port_),
                                    "--bind-address=127.0.0.1",
                                    "--socket=" + m->socket_,
                                    "--pid-file=" + (*m->dir_ / "mysqld.pid"),
                                    "--log-error=" + m->log_,
                                    "--skip-name-resolve",
                                    "--innodb-buffer-pool-size=16M",
                                    "--performance-schema=OFF"};
  serve.insert(serve.end(), asUser.begin(), asUser.end());
  KV_ASSIGN_OR_RETURN(m->child_, startServer("mariadbd", serve, m->log_));
  const MariaDB* self = m.get();
  // The probe logs in through the socket with the client file, so success shows that the new
  // password works and not merely that the server listens.
  KV_TRY(waitForServer("mariadbd", m->child_, m->log_, options.startLimit,
                       [self] { return self->Query("SELECT 1").has_value(); }));
  return m;
}

Result<std::string> MariaDB::Query(const std::string& sql) const {
  // The client accepts --defaults-file only as the first argument. It supplies user, password and
  // socket, which keeps the password off the command line. -N drops the column names and -B prints
  // plain rows with tabs between columns.
  return RunOutput("mariadb", {"--defaults-file=" + clientConfig_, "-N", "-B", "-e", sql});
}

Status MariaDB::Stop() { return stopServer(child_, 30s); }

MariaDB::~MariaDB() { (void)Stop(); }

}  // namespace kv::testsupport

/*
 * Runs two kinds of loopback HTTP server for tests, with the file and port helpers they stand on.
 * One spawns nginx on a generated configuration and polls its port until it accepts connections.
 * The other accepts in one thread, gives each connection a thread of its own, reads one request,
 * records it and answers from a body held in memory, correctly or with a chosen fault. Its threads
 * share a stop flag and a mutex over the log, per-range modes and counters; the destructor raises
 * the flag, then joins the acceptor before the handlers.
 */
#include "tests/pkg/downloader/servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <fmt/core.h>

// POSIX leaves this declaration to the program; the spawn below passes it on so that nginx
// inherits the test's environment.
extern char** environ;

namespace kv::downloader::testing {
namespace {

using namespace std::chrono_literals;

bool canConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Loops because send() may take only part of the data. MSG_NOSIGNAL turns a client that hung up
// into an error return instead of a SIGPIPE that would kill the test process; the rest of the data
// is then dropped silently.
void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string header(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The length test keeps the index below in range, and the colon test rejects longer names that
    // merely start with `name`. "range: bytes=0-9" asked for as "Range" gives "bytes=0-9".
    if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
        line[name.size()] == ':') {
      std::string v = line.substr(name.size() + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    }
  }
  return "";
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kv-download-test.XXXXXX").string();
  // mkdtemp replaces the X's inside the buffer itself, so path_ can be set only afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal through `ec`, which is ignored, rather than
  // throwing out of a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string patternBytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  // The standard fixes mt19937's output, so a seed gives the same bytes on every platform, and a
  // shorter size gives a prefix of a longer one.
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Binding to port 0 makes the kernel pick a port, which getsockname reads back. The socket is
// closed before returning, so another process may take the port before the caller does.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// ---------------------------------------------------------------- nginx

Nginx::Nginx(long slowRate) {
  std::filesystem::create_directories(dir_ / "www/slow");
  for (const char* t : {"body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    std::filesystem::create_directories(dir_ / (std::string("temp/") + t));
  }
  // posix_spawnp searches PATH only for a name without a slash, so the bare name is the fallback
  // when the usual location is empty.
  const std::string nginx = exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
  // Each attempt takes a new port and rewrites the configuration for it; the loop ends early once
  // pid_ is set.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = freePort();
    const std::string d = dir_.path();
    // Doubled braces are fmt's escape for the literal ones nginx needs. When the test runs as
    // root, the `user` line names root, owner of a folder that mkdtemp opens to nobody else.
    writeFile(dir_ / "nginx.conf", fmt::format(R"(
# Test server: one foreground process, everything under {d}.
{user}
daemon off;
master_process off;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 256; }}
http {{
  default_type application/octet-stream;
  log_format ranges '$request_method $uri $http_range $status';
  access_log {d}/access.log ranges;
  client_body_temp_path {d}/temp/body;
  proxy_temp_path {d}/temp/proxy;
  fastcgi_temp_path {d}/temp/fastcgi;
  uwsgi_temp_path {d}/temp/uwsgi;
  scgi_temp_path {d}/temp/scgi;
  absolute_redirect off;
  server {{
    listen 127.0.0.1:{port};
    root {d}/www;
    location /slow/ {{ limit_rate {rate}; }}
    location /moved/ {{ rewrite ^/moved/(.*)$ /$1 redirect; }}
  }}
}}
)",
                                               fmt::arg("d", d), fmt::arg("port", port_), fmt::arg("rate", slowRate),
                                               fmt::arg("user", ::geteuid() == 0 ? "user root;" : "")));
    const std::string conf = dir_ / "nginx.conf";
    const std::string errlog = dir_ / "error.log";
    // argv points into these strings, so `args` must stay alive and unchanged until the spawn
    // returns. The -e option sends messages from before the configuration is read to the same log.
    std::vector<std::string> args = {nginx, "-p", d, "-c", conf, "-e", errlog};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // Whatever nginx prints to stderr also lands in the log quoted in error_; O_APPEND keeps this
    // descriptor from overwriting what is already there.
    posix_spawn_file_actions_addopen(&fa, 2, errlog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, nginx.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawnp returns the error number instead of setting errno. A program that cannot be
    // started would fail on any port, so there is no retry.
    if (rc != 0) {
      error_ = fmt::format("cannot start {}: {}", nginx, strerror(rc));
      return;
    }
    // At most 500 rounds with 20 ms sleeps, about ten seconds per attempt.
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended.
      if (::waitpid(pid, &status, WNOHANG) == pid) break;  // exited: port taken?
      if (canConnect(port_)) {
        // Set only after the port has answered, so running() also means that connections are
        // accepted.
        pid_ = pid;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (pid_ < 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      error_ = "nginx did not start: " + readFile(errlog);
    }
  }
}

// This body runs before the members are destroyed, so nginx has been waited for by the time dir_
// deletes the files it uses.
Nginx::~Nginx() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string Nginx::url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

// Reads the file afresh on each call; a missing log gives an empty list. nginx logs a request when
// it finishes, so one still being served is absent.
std::vector<std::string> Nginx::accessLog() const {
  std::vector<std::string> lines;
  std::istringstream in(readFile(dir_ / "access.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---------------------------------------------------------------- TestServer

TestServer::TestServer(std::string body, Mode mode) : body_(std::move(body)), mode_(mode) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed port lets the kernel choose. Listening starts here, so a client may connect as soon
  // as the constructor returns, even before the acceptor runs.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because serve() uses the listening socket at once.
  acceptor_ = std::thread([this] { serve(); });
}

TestServer::~TestServer() {
  // The flag must be up before shutdown() wakes accept4(), so that serve() sees it. The socket is
  // closed only after the join, or its number could be reused under the acceptor.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  // No lock is needed: the acceptor, the only thread that adds handlers, has ended.
  for (auto& t : handlers_) t.join();
}

std::string TestServer::url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

void TestServer::setModeFor(const std::string& range, Mode mode) {
  std::lock_guard lock(mu_);
  modeFor_[range] = mode;
}

std::vector<std::string> TestServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void TestServer::serve() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      // A signal or a client that gave up while queued must not end the server.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    // `fd` is captured by value because the loop moves on to the next connection. Finished threads
    // stay in the list until the destructor joins them.
    handlers_.emplace_back([this, fd] {
      handle(fd);
      ::close(fd);
    });
  }
}

void TestServer::handle(int fd) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in 100 ms slices lets an idle connection notice stopping_, so the destructor's join
    // does not hang on it.
    if (::poll(&p, 1, 100) == 0) {
      if (stopping_) return;
      continue;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, static_cast<size_t>(n));
  }
  std::istringstream first(request);
  std::string method, path;
  first >> method >> path;
  const std::string range = header(request, "Range");
  // Keeps what follows the dash: "bytes=0-99" gives "99". Without a dash, npos + 1 wraps to 0 and
  // the whole string is kept.
  const std::string rangeEnd = range.substr(range.find('-') + 1);
  int timesAsked = 0;
  Mode mode = mode_;
  {
    // The lock covers only the bookkeeping and is released before answering, so a stalled reply
    // does not block other requests or requests().
    std::lock_guard lock(mu_);
    requests_.push_back(method + " " + path + (range.empty() ? "" : " " + range));
    // Counted by end, not by whole range, so a resumed download is recognised: after "bytes=0-99"
    // is cut short, "bytes=50-99" is the second request for end 99 and is served whole.
    timesAsked = ++askedEnds_[rangeEnd];
    if (auto it = modeFor_.find(range); it != modeFor_.end()) mode = it->second;
  }
  answer(fd, method, range, mode, timesAsked);
}

void TestServer::answer(int fd, const std::string& method, const std::string& range, Mode mode, int timesAsked) {
  const size_t total = body_.size();
  if (method == "HEAD") {
    sendAll(fd, mode == Mode::NoLength ? std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
                                       : fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nAccept-Ranges: bytes\r\n"
                                                     "Connection: close\r\n\r\n",
                                                     total));
    return;
  }
  size_t start = 0, end = 0;
  // Anything but a closed range inside the body gets the whole body with 200, including open-ended
  // forms such as "bytes=5-". Past this point the body is not empty, so `total - 1` cannot wrap.
  if (range.empty() || mode == Mode::IgnoreRange || std::sscanf(range.c_str(), "bytes=%zu-%zu", &start, &end) != 2 ||
      end >= total || start > end) {
    sendAll(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", total) + body_);
    return;
  }
  const size_t len = end - start + 1;
  // Only the header is shifted: for "bytes=0-99" it claims 1-100, while the bytes sent are still 0
  // to 99.
  const size_t claimed = mode == Mode::WrongRange ? start + 1 : start;
  const std::string head = fmt::format(
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n",
      claimed, claimed + len - 1, total, len);
  const std::string slice = body_.substr(start, len);
  switch (mode) {
    case Mode::CutShort:
      // Content-Length still announces `len`: for 100 bytes, 50 are sent before handle() returns
      // and the connection closes.
      sendAll(fd, head + slice.substr(0, len / 2));
      return;
    case Mode::TailCutShort:
      sendAll(fd, head + (end == total - 1 ? slice.substr(0, len / 2) : slice));
      return;
    case Mode::FirstCutShort:
      sendAll(fd, head + (timesAsked == 1 ? slice.substr(0, len / 2) : slice));
      return;
    case Mode::Stall:
      sendAll(fd, head);
      // Holds the connection open without a body, discarding what the client sends, until it hangs
      // up or the server stops.
      while (!stopping_) {
        char buf[256];
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;  // client gone
      }
      return;
    default:
      sendAll(fd, head + slice);
  }
}

}  // namespace kv::downloader::testing

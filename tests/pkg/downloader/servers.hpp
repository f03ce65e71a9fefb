// Real HTTP servers on loopback for the downloader's tests: nginx with its own
// prefix under a temporary folder, and a small server that misbehaves on
// purpose. Both listen on free 127.0.0.1 ports.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::downloader::testing {

// A folder removed with its contents at the end of its life.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Deterministic bytes, different for every seed.
std::string patternBytes(size_t size, unsigned seed);
void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);  // "" when absent
bool exists(const std::string& path);           // without following links

// Runs nginx in the foreground as a child of the test; stopped by the
// destructor. Files under root() are served at "/"; those under
// root()/slow at most `slowRate` bytes per second per connection.
class Nginx {
 public:
  explicit Nginx(long slowRate);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& startError() const { return error_; }
  std::string root() const { return dir_ / "www"; }
  std::string url(const std::string& path) const;
  // One line per request: "METHOD URI RANGE STATUS" (RANGE "-" when none).
  std::vector<std::string> accessLog() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string error_;
};

// An HTTP/1.1 server that answers every request on its own connection, in
// the way `mode` says, and records what it was asked.
class TestServer {
 public:
  enum class Mode {
    Good,           // HEAD with a length; GET ranges answered with a correct 206
    IgnoreRange,    // GET answered 200 with the whole body
    WrongRange,     // 206 whose Content-Range is one byte off the asked range
    CutShort,       // 206 announcing the whole range, then half of it and close
    NoLength,       // HEAD without Content-Length
    Stall,          // 206 headers, then nothing
    FirstCutShort,  // the first range to end at a given byte is cut short; the next ones are not
    TailCutShort,   // a range that ends with the last byte is always cut short
  };

  TestServer(std::string body, Mode mode);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  void setMode(Mode mode) { mode_ = mode; }
  // Requests for exactly this range ("bytes=1400-1999") are answered in
  // `mode` instead.
  void setModeFor(const std::string& range, Mode mode);
  std::string url(const std::string& path = "/file") const;
  // "HEAD /file", "GET /file bytes=0-9", in arrival order.
  std::vector<std::string> requests() const;

 private:
  void serve();
  void handle(int fd);
  void answer(int fd, const std::string& method, const std::string& range, Mode mode, int timesAsked);

  std::string body_;
  std::atomic<Mode> mode_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::map<std::string, Mode> modeFor_;
  std::map<std::string, int> askedEnds_;
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

// A port on 127.0.0.1 that was free a moment ago.
int freePort();

}  // namespace kv::downloader::testing

// A peer that misbehaves on purpose, for the tests where that is the point
// (a hostile registry, a token realm that collects passwords): an HTTP
// server on a loopback address that answers each request as the test
// scripts it and keeps what it received, bytes as they came.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::testsupport {

struct ScriptedRequest {
  std::string method, path;
  std::string head;  // the request line and headers, as received
};

struct ScriptedReply {
  std::string head;  // status line and headers, "\r\n\r\n" included
  std::string body;
  // After the body, bytes without end until the client goes away.
  bool endless = false;
  // After the body, the connection kept open and silent until the server
  // stops: a peer that stalls mid-answer.
  bool hold = false;
};

class ScriptedHttp {
 public:
  using Script = std::function<ScriptedReply(const ScriptedRequest&)>;

  // address: any 127.x.y.z; the port is a free one.
  ScriptedHttp(Script script, const std::string& address = "127.0.0.1");
  ~ScriptedHttp();
  ScriptedHttp(const ScriptedHttp&) = delete;
  ScriptedHttp& operator=(const ScriptedHttp&) = delete;

  // "127.0.0.1:<port>"
  std::string hostPort() const;
  std::string url(const std::string& path) const { return "http://" + hostPort() + path; }
  // Every connection's first bytes (up to the end of the headers, or all
  // it sent when it never finished them, as a TLS greeting does).
  std::vector<std::string> received() const;
  std::vector<ScriptedRequest> requests() const;

 private:
  void serve();
  void handle(int fd);

  Script script_;
  std::string address_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::string> received_;
  std::vector<ScriptedRequest> requests_;
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

// An answer of `status` with a JSON body, as a registry gives one.
ScriptedReply JsonReply(int status, const std::string& body, const std::string& extraHeaders = "");

}  // namespace kv::testsupport

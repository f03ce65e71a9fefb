/*
 * Runs a small HTTP server on its own threads: the constructor binds a port and starts the accept
 * loop, which gives each connection a thread that reads to the end of the headers, records the
 * bytes, asks the script for a reply and sends it. The recorded lists and the thread list share
 * one mutex, and an atomic flag ends the loops. The script runs outside the mutex on the
 * connection's thread, so a script with state of its own must allow concurrent calls.
 */
#include "tests/support/scripted_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

namespace kv::testsupport {
namespace {

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

ScriptedReply JsonReply(int status, const std::string& body, const std::string& extraHeaders) {
  return {fmt::format("HTTP/1.1 {} Scripted\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}"
                      "Connection: close\r\n\r\n",
                      status, body.size(), extraHeaders),
          body};
}

ScriptedHttp::ScriptedHttp(Script script, const std::string& address) : script_(std::move(script)), address_(address) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("cannot listen on " + address);
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // The bind used port 0, so the kernel chose the port and getsockname has filled it in.
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { serve(); });
}

ScriptedHttp::~ScriptedHttp() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  // The acceptor goes first because it alone adds to handlers_; once it has ended, the list is
  // final and can be walked without mu_. Holding mu_ over the joins would deadlock with a handler
  // that is about to record its request.
  acceptor_.join();
  ::close(listenFd_);
  for (auto& t : handlers_) t.join();
}

std::string ScriptedHttp::hostPort() const { return fmt::format("{}:{}", address_, port_); }

std::vector<std::string> ScriptedHttp::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<ScriptedRequest> ScriptedHttp::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void ScriptedHttp::serve() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    handlers_.emplace_back([this, fd] {
      handle(fd);
      ::close(fd);
    });
  }
}

void ScriptedHttp::handle(int fd) {
  std::string head;
  char buf[4096];
  bool complete = false;
  while (!stopping_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) == 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
    if (head.find("\r\n\r\n") != std::string::npos) {
      complete = true;
      break;
    }
    if (!head.empty() && head.front() == '\x16') break;  // a TLS greeting: no HTTP will follow
  }
  ScriptedRequest request{"", "", head.substr(0, head.find("\r\n\r\n"))};
  std::istringstream(request.head) >> request.method >> request.path;
  {
    // Recording comes before the reply, so a client that has its answer can rely on its request
    // being listed already. An unfinished head goes into received_ only.
    std::lock_guard lock(mu_);
    received_.push_back(head);
    if (complete) requests_.push_back(request);
  }
  if (!complete) return;
  const ScriptedReply reply = script_(request);
  if (!sendAll(fd, reply.head + reply.body)) return;
  if (reply.hold) {
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;  // the client went away
    }
    return;
  }
  const std::string filler(1 << 16, 'x');
  while (reply.endless && !stopping_ && sendAll(fd, filler)) {
  }
}

}  // namespace kv::testsupport

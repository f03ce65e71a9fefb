// Paging of catalog and tag lists through Link headers. The registry the
// project ships never pages tag lists, so a small scripted HTTP server on a
// free loopback port plays a registry that does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/pkg/report/inventory.hpp"

namespace kv::report {
namespace {

// An entry of the server's table. The defaults make a successful page without a following one.
struct Page {
  int status = 200;
  std::string body;
  std::string link;  // Link header value, "" for none
};

// Answers GETs by exact request target from a fixed table; 404 otherwise.
class ScriptedHttpServer {
 public:
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back for
  // base(). Listening starts before the constructor returns, so a client that connects at once is
  // queued even if the thread has not reached accept yet.
  explicit ScriptedHttpServer(std::map<std::string, Page> pages) : pages_(std::move(pages)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    // Started last, when the port is known and the members declared after thread_, which serve()
    // uses, have been constructed.
    thread_ = std::thread([this] { serve(); });
  }
  // The flag is set before the socket is shut down, so a thread woken from accept, or just
  // finishing a reply, leaves its loop. The join must come before the members go away, because
  // serve() uses them and destroying a joinable std::thread ends the program.
  ~ScriptedHttpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, as the server thread may still be appending.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Connections are served one after another, with one request on each.
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // A request may arrive in several reads, so bytes are gathered until the blank line that
      // ends the headers.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // The target lies between the first two spaces. For "GET /v2/_catalog HTTP/1.1" they are at
      // 3 and 16, which gives 12 characters from position 4. The query string stays part of the
      // table key.
      const auto sp1 = req.find(' ');
      const std::string target = req.substr(sp1 + 1, req.find(' ', sp1 + 1) - sp1 - 1);
      {
        std::lock_guard lock(mu_);
        // Recorded before the reply is written, so a client that has its answer will find its
        // request in requests().
        requests_.push_back(target);
      }
      Page page{404, R"({"errors":[{"code":"NAME_UNKNOWN"}]})", ""};
      if (auto it = pages_.find(target); it != pages_.end()) page = it->second;
      std::string resp = "HTTP/1.1 " + std::to_string(page.status) + " X\r\nContent-Type: application/json\r\n";
      if (!page.link.empty()) resp += "Link: " + page.link + "\r\n";
      resp += "Content-Length: " + std::to_string(page.body.size()) + "\r\nConnection: close\r\n\r\n" + page.body;
      (void)::write(c, resp.data(), resp.size());
      ::close(c);
    }
  }

  std::map<std::string, Page> pages_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

std::vector<std::string> flatten(const LoadedImages& loaded) {
  std::vector<std::string> out;
  for (const auto& i : loaded.images) out.push_back(i.Name + ":" + i.Version);
  return out;
}

// Repository a gives three tags over two pages, b gives none because its tags are null, and c
// gives one despite an unknown field, so the count is 3 + 0 + 1 = 4.
TEST(PagingTest, CatalogAndTagPagesAreFollowed) {
  ScriptedHttpServer server({
      {"/v2/_catalog", {200, R"({"repositories":["a","b"]})", R"(</v2/_catalog?last=b&n=2>; rel="next")"}},
      {"/v2/_catalog?last=b&n=2", {200, R"({"repositories":["c"]})", ""}},
      {"/v2/a/tags/list", {200, R"({"name":"a","tags":["1","2"]})", R"(</v2/a/tags/list?last=2&n=2>; rel="next")"}},
      {"/v2/a/tags/list?last=2&n=2", {200, R"({"name":"a","tags":["3"]})", ""}},
      {"/v2/b/tags/list", {200, R"({"name":"b","tags":null})", ""}},
      {"/v2/c/tags/list", {200, R"({"name":"c","tags":["latest"],"extra":1})", ""}},
  });
  const auto loaded = GetLoadedImages(server.base());
  EXPECT_EQ(flatten(loaded), (std::vector<std::string>{"a:1", "a:2", "a:3", "c:latest"}));
  EXPECT_EQ(loaded.count, 4);
}

// The catalog links to another host and the tag list links to itself. What was read before such a
// link is kept, and the request log shows that each page was fetched once.
TEST(PagingTest, LinksElsewhereAndLoopsAreNotFollowed) {
  ScriptedHttpServer server({
      {"/v2/_catalog", {200, R"({"repositories":["a"]})", R"(<http://192.0.2.1:5000/v2/_catalog?last=a>; rel="next")"}},
      {"/v2/a/tags/list", {200, R"({"name":"a","tags":["1"]})", R"(</v2/a/tags/list>; rel="next")"}},
  });
  const auto loaded = GetLoadedImages(server.base());
  EXPECT_EQ(flatten(loaded), std::vector<std::string>{"a:1"});
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/v2/_catalog", "/v2/a/tags/list"}));
}

// A failure costs as much as the list it belongs to. A catalog that breaks on its second page
// yields nothing, even though a's tags could be read, while a broken tag list drops that
// repository alone, including tags from its good first page.
TEST(PagingTest, UnreadablePagesDropTheListing) {
  struct Case {
    const char* name;
    std::map<std::string, Page> pages;
    std::vector<std::string> want;
  } cases[] = {
      {"catalog not JSON", {{"/v2/_catalog", {200, "<html>", ""}}}, {}},
      {"catalog's second page fails",
       {{"/v2/_catalog", {200, R"({"repositories":["a"]})", R"(</v2/_catalog?last=a>; rel="next")"}},
        {"/v2/a/tags/list", {200, R"({"name":"a","tags":["1"]})", ""}}},
       {}},
      {"a repository whose tags fail is left out",
       {{"/v2/_catalog", {200, R"({"repositories":["a","b"]})", ""}},
        {"/v2/b/tags/list", {200, R"({"name":"b","tags":["2"]})", ""}}},
       {"b:2"}},
      {"a tag list's second page fails",
       {{"/v2/_catalog", {200, R"({"repositories":["a","b"]})", ""}},
        {"/v2/a/tags/list", {200, R"({"name":"a","tags":["1"]})", R"(</v2/a/tags/list?last=1>; rel="next")"}},
        {"/v2/b/tags/list", {200, R"({"name":"b","tags":["2"]})", ""}}},
       {"b:2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server(c.pages);
    const auto loaded = GetLoadedImages(server.base());
    EXPECT_EQ(flatten(loaded), c.want);
    EXPECT_EQ(loaded.count, static_cast<int>(c.want.size()));
  }
}

}  // namespace
}  // namespace kv::report

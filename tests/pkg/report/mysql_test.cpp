// The report's MySQL client against the host's MariaDB on a free loopback
// port: connection limits, and no password in what comes back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/core/report.hpp"
#include "tests/support/servers.hpp"

namespace kv::core {
namespace {

namespace ts = kv::testsupport;

// One server is started for the whole suite and shared by its tests, which only connect to it, so
// none depends on what another left behind.
class MySQLClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto db = ts::MariaDB::Start({.rootPassword = "Kv-Client-Pw9", .database = "app"});
    ASSERT_TRUE(db.has_value()) << db.error().message();
    // Ownership passes from the smart pointer to the static raw pointer, so TearDownTestSuite has
    // to delete it.
    db_ = std::move(*db).release();
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  // If the server did not start, db_ is still null; the fatal check here keeps the test body from
  // running and calling db_->port() on it.
  void SetUp() override { ASSERT_NE(db_, nullptr); }

  static ts::MariaDB* db_;
};

ts::MariaDB* MySQLClientTest::db_ = nullptr;

TEST_F(MySQLClientTest, ConnectsAndPings) {
  auto conn =
      connectMySQL({"mysql", "", "root", "Kv-Client-Pw9", "app"}, "127.0.0.1", static_cast<unsigned>(db_->port()));
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_NE(conn->get(), nullptr);
}

// The rows fail at different stages: at login, at database selection after a correct password, at
// the TCP connection, and on the host text. The password is searched for after each, since every
// stage words its own error.
TEST_F(MySQLClientTest, FailuresNeverCarryThePassword) {
  struct Case {
    const char* name;
    report::DBCredentials creds;
    std::string host;
    unsigned port;
  } cases[] = {
      {"wrong password",
       {"mysql", "", "root", "Not-The-Pw-77", "app"},
       "127.0.0.1",
       static_cast<unsigned>(db_->port())},
      {"unknown database",
       {"mysql", "", "root", "Kv-Client-Pw9", "nope"},
       "127.0.0.1",
       static_cast<unsigned>(db_->port())},
      {"nothing listening", {"mysql", "", "root", "Kv-Client-Pw9", ""}, "127.0.0.1", 1},
      {"host given as a dash", {"mysql", "", "root", "Kv-Client-Pw9", ""}, "-", static_cast<unsigned>(db_->port())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = connectMySQL(c.creds, c.host, c.port);
    // This check is fatal because the lines below read error(), which is there only after a failed
    // attempt.
    ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(conn.error().message().starts_with("failed to connect to MySQL: ")) << conn.error().message();
    EXPECT_EQ(conn.error().message().find(c.creds.Password), std::string::npos) << conn.error().message();
  }
}

// A server that accepts the connection but never speaks: the 5-second
// connect limit ends the attempt instead of hanging the report.
TEST_F(MySQLClientTest, SilentServerDoesNotHang) {
  auto port = ts::FreePort();
  ASSERT_TRUE(port.has_value());
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(*port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The socket listens but accept is not called. The kernel still completes the TCP handshake from
  // the backlog, so the client gets a connection and then waits for a greeting that does not come.
  ASSERT_EQ(::listen(fd, 4), 0);
  auto conn = connectMySQL({"mysql", "", "root", "pw", ""}, "127.0.0.1", static_cast<unsigned>(*port));
  ::close(fd);
  ASSERT_FALSE(conn.has_value());
}

}  // namespace
}  // namespace kv::core

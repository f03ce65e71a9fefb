// Reading the application's MySQL credentials from docker-compose.yml.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/pkg/report/inventory.hpp"

namespace kv::report {
namespace {

// Runs compose file texts through ParseDBCredentials and checks either the credentials found or
// the exact error. The table covers the map and list forms of the environment section, which
// follow different rules when root and user entries meet, and files whose structure is wrong. Two
// further tests cover text that cannot be parsed and GetDBCredentials, which takes a path instead
// of text. A row with a null user is a failure row, and the test must branch on that before it
// compares the other texts.
struct Case {
  const char* name;
  const char* yaml;
  // On success:
  const char* user;
  const char* password;
  // An empty string means that the file names no database, which is no error.
  const char* database;
  // On failure (user == nullptr):
  const char* error = nullptr;
};

// In map form the user entries win over root in whatever order they stand. In list form each entry
// overwrites what came before: MYSQL_USER=appuser followed by MYSQL_ROOT_PASSWORD ends as root,
// while a later MYSQL_USER takes the place of root. A list entry is split at its first '=', so the
// value may hold more of them, and its right side is text even when it is all digits. In map form
// an unquoted number or boolean is ignored, which can leave no password and so an error.
const Case kCases[] = {
    {"map form, root account",
     R"(services:
  mysql:
    image: 127.0.0.1:5000/mysql-amd64:8.0
    environment:
      MYSQL_ROOT_PASSWORD: "r00t"
      MYSQL_DATABASE: app
)",
     "root", "r00t", "app"},
    {"map form, user entries win over root whatever their order",
     R"(services:
  mysql:
    environment:
      MYSQL_USER: 'appuser'
      MYSQL_PASSWORD: "apppw"
      MYSQL_ROOT_PASSWORD: rootpw
)",
     "appuser", "apppw", ""},
    {"map form, quotes inside the value are stripped at both ends only",
     R"(services:
  mysql:
    environment:
      MYSQL_ROOT_PASSWORD: '"it''s"'
)",
     "root", "it's", ""},
    {"map form, bare number password is not text",
     R"(services:
  mysql:
    environment:
      MYSQL_ROOT_PASSWORD: 123456
      MYSQL_DATABASE: app
)",
     nullptr, nullptr, nullptr, "could not find database credentials in docker-compose.yml"},
    {"map form, quoted number password is text",
     R"(services:
  mysql:
    environment:
      MYSQL_ROOT_PASSWORD: "123456"
)",
     "root", "123456", ""},
    {"map form, digits with underscores are a number",
     R"(services:
  mysql:
    environment:
      MYSQL_ROOT_PASSWORD: 1_000
)",
     nullptr, nullptr, nullptr, "could not find database credentials in docker-compose.yml"},
    {"a dollar sign escaped for compose, in either form",
     R"(services:
  mysql:
    environment:
      - MYSQL_ROOT_PASSWORD=pa$$word$$$$
      - MYSQL_DATABASE=shop
)",
     "root", "pa$word$$", "shop"},
    {"map form, underscores alone and words like yes are text",
     R"(services:
  mysql:
    environment:
      MYSQL_USER: yes
      MYSQL_PASSWORD: ___
)",
     "yes", "___", ""},
    {"map form, boolean and empty values are ignored",
     R"(services:
  mysql:
    environment:
      MYSQL_USER: app
      MYSQL_PASSWORD: true
      MYSQL_ROOT_PASSWORD:
)",
     nullptr, nullptr, nullptr, "could not find database credentials in docker-compose.yml"},
    {"list form, later entries override earlier ones",
     R"(services:
  mysql:
    environment:
      - MYSQL_USER=appuser
      - MYSQL_ROOT_PASSWORD=rootpw
      - MYSQL_DATABASE=app
)",
     "root", "rootpw", "app"},
    {"list form, spaces around the first '=' and a quoted value holding '='",
     R"(services:
  mysql:
    environment:
      - MYSQL_ROOT_PASSWORD=first
      - "MYSQL_PASSWORD = 'a=b=c' "
      - MYSQL_USER=  "app user"
)",
     "app user", "a=b=c", ""},
    {"list form, a numeric password is text after the '='",
     R"(services:
  mysql:
    environment:
      - MYSQL_ROOT_PASSWORD=4242
)",
     "root", "4242", ""},
    {"list form, entries without '=' and non-text entries are skipped",
     R"(services:
  mysql:
    environment:
      - MYSQL_ROOT_PASSWORD
      - 12
      - {MYSQL_USER: x}
      - OTHER=1
)",
     nullptr, nullptr, nullptr, "could not find database credentials in docker-compose.yml"},
    {"environment of another type sets nothing",
     R"(services:
  mysql:
    environment: MYSQL_ROOT_PASSWORD=x
)",
     nullptr, nullptr, nullptr, "could not find database credentials in docker-compose.yml"},
    {"no services", "version: '3'\n", nullptr, nullptr, nullptr, "services section not found in docker-compose.yml"},
    {"empty file", "", nullptr, nullptr, nullptr, "services section not found in docker-compose.yml"},
    {"services is a list", "services:\n  - mysql\n", nullptr, nullptr, nullptr,
     "services section not found in docker-compose.yml"},
    {"no mysql service", "services:\n  web:\n    image: nginx\n", nullptr, nullptr, nullptr,
     "mysql service not found in docker-compose.yml"},
    {"mysql is not a mapping", "services:\n  mysql: mariadb\n", nullptr, nullptr, nullptr,
     "mysql service not found in docker-compose.yml"},
};

TEST(ParseDBCredentialsTest, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto creds = ParseDBCredentials(c.yaml);
    // A failure row leaves user, password and database null, and comparing a string with a null
    // pointer is undefined, so the row ends here.
    if (c.user == nullptr) {
      ASSERT_FALSE(creds.has_value());
      // These messages are fixed texts, so they are compared whole.
      EXPECT_EQ(creds.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(creds.has_value()) << creds.error().message();
    // Host is the service's name and Port stays empty in every successful row, even the first,
    // where the image reference holds an address and port of its own.
    EXPECT_EQ(creds->Host, "mysql");
    EXPECT_EQ(creds->Port, "");
    EXPECT_EQ(creds->User, c.user);
    EXPECT_EQ(creds->Password, c.password);
    EXPECT_EQ(creds->Database, c.database);
  }
}

TEST(ParseDBCredentialsTest, InvalidYamlIsAParseError) {
  // The third text is valid YAML, but its top level is a list, and that counts as a parse error.
  // An empty file does not: the table expects the missing services section to be reported for it.
  for (const char* text :
       {"services: [unclosed\n", "services:\n  mysql:\n    environment: {a: b\n", "- just\n- a list\n"}) {
    auto creds = ParseDBCredentials(text);
    ASSERT_FALSE(creds.has_value()) << text;
    // Only the start is compared, since the rest depends on what was wrong with the text.
    EXPECT_TRUE(creds.error().message().starts_with("failed to parse docker-compose.yml: ")) << creds.error().message();
  }
}

TEST(GetDBCredentialsTest, ReadsTheFileAndReportsAMissingOne) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("kv-creds-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "docker-compose.yml";
  // The unnamed stream is closed at the end of the statement, so the file is complete before it is
  // read.
  std::ofstream(file) << "services:\n  mysql:\n    environment:\n      - MYSQL_ROOT_PASSWORD=pw\n";
  auto creds = GetDBCredentials(file.string());
  ASSERT_TRUE(creds.has_value()) << creds.error().message();
  EXPECT_EQ(creds->Password, "pw");

  // The folder exists and only the file is missing, and the error must say that reading failed,
  // not parsing.
  auto missing = GetDBCredentials((dir / "absent.yml").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("failed to read docker-compose.yml: "))
      << missing.error().message();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kv::report

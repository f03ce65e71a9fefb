// One list of secret-like names for everything the tool writes, and the
// name a record gives whoever ran it when the environment names no one.
#include "internal/pkg/utils/redact.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "internal/pkg/utils/user.hpp"

namespace kv::utils {
namespace {

TEST(RedactTest, TheNamesOfSecretsAreOneList) {
  const std::pair<const char*, bool> cases[] = {
      {"MYSQL_PWD", true},       {"OLDPWD", true},  {"GH_PAT", true},           {"github-pat", true},
      {"MYSQL_PASSWORD", true},  {"passwd", true},  {"--registry-token", true}, {"CLIENT_SECRET", true},
      {"AWS_CREDENTIALS", true}, {"API_KEY", true}, {"apiKey", true},           {"--apikeys", true},
      {"ssh_private_key", true}, {"PATH", false},   {"PATCH", false},           {"--keyring", false},
      {"USER", false},           {"HOME", false},   {"keyboard", false},        {"--pattern", false},
  };
  for (const auto& [name, secret] : cases) EXPECT_EQ(NamesSecret(name), secret) << name;
}

TEST(RedactTest, TextKeepsEverythingButTheSecrets) {
  const std::pair<const char*, const char*> cases[] = {
      {"docker exec -e MYSQL_PWD=hunter2 db", "docker exec -e MYSQL_PWD=*** db"},
      {"GH_PAT=hunter2 PATH=/bin", "GH_PAT=*** PATH=/bin"},
      {"probing https://bob:hunter2@app.example/health failed", "probing https://bob:***@app.example/health failed"},
      {"http://app.example:8080/x?a=b answered 500", "http://app.example:8080/x?a=b answered 500"},
      {"token=hunter2\tnext", "token=***\tnext"},
      {"nothing here", "nothing here"},
  };
  for (const auto& [text, want] : cases) {
    const std::string got = RedactSecrets(text);
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.find("hunter2"), std::string::npos) << got;
  }
}

TEST(InvokingUserTest, WithoutNamesInTheEnvironmentTheUidsNameStands) {
  for (const char* name : {"SUDO_USER", "USER", "LOGNAME"}) ::unsetenv(name);
  const passwd* entry = ::getpwuid(::getuid());
  const std::string expected = entry ? entry->pw_name : "uid " + std::to_string(::getuid());
  EXPECT_EQ(InvokingUser(), expected);
  EXPECT_FALSE(InvokingUser().empty());
  ::setenv("LOGNAME", "from-logname", 1);
  EXPECT_EQ(InvokingUser(), "from-logname");
  ::setenv("SUDO_USER", "operator", 1);
  EXPECT_EQ(InvokingUser(), "operator");
}

}  // namespace
}  // namespace kv::utils

/*
 * Chooses the client for a database engine and supplies the helpers for running programs against
 * its containers. MySQLExec and ThrowawayServerOf only describe a run, as arguments plus
 * environment; the caller starts it and can hand the result to RunOutcome for a single status.
 * HexOf and FromHex turn names into hexadecimal and back. The helpers share no state.
 */
#include "internal/core/database_client.hpp"

#include <fmt/core.h>

#include "internal/core/mysql_client.hpp"
#include "internal/core/postgres_client.hpp"
#include "internal/pkg/utils/strings.hpp"

namespace kv::core {

std::unique_ptr<DatabaseClient> DatabaseClient::For(DatabaseTarget target, utils::ProcessRunner& runner) {
  // An engine other than PostgreSQL falls through to the MySQL client, so a new engine needs its
  // own branch here.
  if (target.engine == DatabaseEngine::PostgreSQL) return std::make_unique<PostgresClient>(std::move(target), runner);
  return std::make_unique<MySQLClient>(std::move(target), runner);
}

Status RunOutcome(const Result<utils::ProcessResult>& r, const std::string& what) {
  if (!r) return failWrap(what, r.error());
  if (r->Ok()) return {};
  // Trimming comes before the cut at the first newline, otherwise output that opens with a blank
  // line would give an empty reason. Standard output is used only when standard error is empty.
  const std::string text = utils::TrimSpace(r->err.empty() ? r->out : r->err);
  const std::string why = text.substr(0, text.find('\n'));
  return failf("%s: %s%s", what, r->StatusText(), why.empty() ? "" : ": " + why);
}

// An empty password (an image told to allow one) is no variable at all:
// an empty MYSQL_PWD would still be tried as the password.
utils::Command MySQLExec(const std::string& container, const std::string& password, std::vector<std::string> args) {
  utils::Command cmd{.program = "docker", .args = {"exec"}};
  if (!password.empty()) {
    cmd.args.insert(cmd.args.end(), {"-e", "MYSQL_PWD"});
    cmd.extraEnv = {{"MYSQL_PWD", password}};
  }
  // Docker reads its own options before the container name and takes what follows as the command,
  // so the -e pair must already be in place.
  cmd.args.push_back(container);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.stdoutMode = utils::Output::Capture;
  cmd.stderrMode = utils::Output::Capture;
  return cmd;
}

ThrowawayServer ThrowawayServerOf(DatabaseEngine engine, const std::string& image, const std::string& dataDir,
                                  const DatabaseLogin& login) {
  if (engine == DatabaseEngine::PostgreSQL) {
    return {.args = {"-e", "POSTGRES_PASSWORD", "-e", "POSTGRES_USER", "-v", dataDir + ":/var/lib/postgresql/data",
                     image},
            .env = {{"POSTGRES_PASSWORD", login.password},
                    {"POSTGRES_USER", login.user.empty() ? "postgres" : login.user}}};
  }
  return {.args = {"-e", "MYSQL_ROOT_PASSWORD", "-v", dataDir + ":/var/lib/mysql", image},
          .env = {{"MYSQL_ROOT_PASSWORD", login.password}}};
}

std::string HexOf(std::string_view text) {
  std::string hex;
  // The unsigned type matters: byte 0xe9 gives "e9", where a signed char would be formatted as a
  // negative number.
  for (const unsigned char c : text) hex += fmt::format("{:02x}", c);
  return hex;
}

std::string FromHex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  std::string text;
  // Takes two digits at a time: "4a" is 4 * 16 + 10 = 74, the letter J. An odd last digit is
  // dropped, and a character that is not hexadecimal counts as 0.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) text += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
  return text;
}

}  // namespace kv::core

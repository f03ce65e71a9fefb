/*
 * Works out which database engine a service runs and how to log in to it, from its environment and
 * the files mounted into it. ServiceMounts comes first and maps paths inside the container to
 * paths on the host; DatabaseOf then reads each setting from its variable or, through that map,
 * from the file its _FILE variant names. The engine decides which variable names count. Failures
 * are not thrown or returned as errors here: DatabaseOf leaves the login unset and puts the reason
 * in the problem field.
 */
#include "internal/core/project_login.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/pkg/utils/files.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxSecretBytes = 64 * 1024;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A missing key, a map and a list all read as the empty string, so callers need only test for
// emptiness.
std::string scalarOf(const YAML::Node& node) { return node && node.IsScalar() ? node.Scalar() : ""; }

// Inside the project folder: the tool reads no other host file on a
// project's word.
bool insideProject(const fs::path& file, const std::string& dir) {
  std::error_code ec;
  // Links and ".." are resolved before comparing, so a link within the project that leads
  // elsewhere counts as outside. The comparison goes by path component, not by text prefix:
  // /srv/app2 against /srv/app gives ../app2 and is refused.
  const fs::path real = fs::weakly_canonical(file, ec);
  const fs::path base = fs::weakly_canonical(dir, ec);
  auto rel = real.lexically_relative(base);
  return !rel.empty() && *rel.begin() != "..";
}

void addMount(ServiceFiles& out, const std::string& source, const std::string& target) {
  if (source.empty() || target.empty()) return;
  if (source[0] != '.' && source[0] != '/') return;  // a named volume
  // A relative source counts from the project folder: ./db/pw under /srv/app becomes
  // /srv/app/db/pw.
  const fs::path host = (fs::path(source).is_absolute() ? fs::path(source) : fs::path(out.projectDir) / source)
                            .lexically_normal();
  std::error_code ec;
  // A source that does not exist is recorded as a file; it matters only if a _FILE variable names
  // it, and reading it then reports the problem.
  if (fs::is_directory(host, ec))
    out.folders.emplace_back(target, host.string());
  else
    out.files[target] = host.string();
}

// The value of NAME, or of NAME_FILE read as the image's entrypoint reads
// it (trailing newlines dropped); empty when neither is given. `problem` is
// set when NAME_FILE is given and cannot be read.
std::optional<std::string> fromEnv(const ProjectService& s, const ServiceFiles& files, const std::string& name,
                                   std::string& problem) {
  const auto& env = s.environment;
  // The plain variable wins over its _FILE variant even when its value is empty.
  if (auto it = env.find(name); it != env.end()) return it->second;
  auto it = env.find(name + "_FILE");
  if (it == env.end()) return std::nullopt;
  const std::string& inside = it->second;
  std::string host;
  if (auto f = files.files.find(inside); f != files.files.end()) host = f->second;
  // A file mounted at exactly this path comes first, then the first folder that contains it. With
  // /srv/app/pw mounted at /run/pw, the path /run/pw/db leads to /srv/app/pw/db.
  for (const auto& [folder, source] : files.folders) {
    if (!host.empty()) break;
    const auto rel = fs::path(inside).lexically_relative(folder);
    if (!rel.empty() && *rel.begin() != "..") host = (fs::path(source) / rel).string();
  }
  if (host.empty()) {
    problem = fmt::format("{}_FILE names {}, which is neither a secret nor a file mounted from the project", name,
                          inside);
    return std::nullopt;
  }
  // Checked on the host path finally chosen, so it covers secrets, single files and folders alike.
  if (!insideProject(host, files.projectDir)) {
    problem = fmt::format("{}_FILE names {}, mounted from {}, outside the project folder", name, inside, host);
    return std::nullopt;
  }
  auto text = utils::ReadRegularFile(host, kMaxSecretBytes);
  if (!text) {
    problem = fmt::format("{}_FILE: {}", name, text.error().message());
    return std::nullopt;
  }
  while (!text->empty() && text->back() == '\n') text->pop_back();
  return *text;
}

struct Names {
  std::vector<std::string> passwords;  // first given wins
  std::vector<std::string> empty;      // any non-empty value allows an empty password
  std::vector<std::string> databases;
};

// MariaDB's own names stand before the MYSQL_ ones, as callers take the first that is given.
// PostgreSQL has no names for an empty password because DatabaseOf compares
// POSTGRES_HOST_AUTH_METHOD with a fixed value instead.
Names namesOf(DatabaseEngine engine) {
  switch (engine) {
    case DatabaseEngine::MariaDB:
      return {{"MARIADB_ROOT_PASSWORD", "MYSQL_ROOT_PASSWORD"},
              {"MARIADB_ALLOW_EMPTY_ROOT_PASSWORD", "MYSQL_ALLOW_EMPTY_PASSWORD"},
              {"MARIADB_DATABASE", "MYSQL_DATABASE"}};
    case DatabaseEngine::PostgreSQL:
      return {{"POSTGRES_PASSWORD"}, {}, {"POSTGRES_DB"}};
    case DatabaseEngine::MySQL:
    default:
      return {{"MYSQL_ROOT_PASSWORD"}, {"MYSQL_ALLOW_EMPTY_PASSWORD"}, {"MYSQL_DATABASE"}};
  }
}

}  // namespace

// ParseEngine accepts each name returned here; percona comes back as mysql.
std::string_view EngineName(DatabaseEngine engine) {
  switch (engine) {
    case DatabaseEngine::MariaDB:
      return "mariadb";
    case DatabaseEngine::PostgreSQL:
      return "postgresql";
    case DatabaseEngine::MySQL:
    default:
      return "mysql";
  }
}

std::optional<DatabaseEngine> ParseEngine(std::string_view name) {
  const std::string n = lower(std::string(name));
  if (n == "mysql" || n == "percona") return DatabaseEngine::MySQL;
  if (n == "mariadb") return DatabaseEngine::MariaDB;
  if (n == "postgres" || n == "postgresql") return DatabaseEngine::PostgreSQL;
  return std::nullopt;
}

std::optional<DatabaseEngine> EngineOfImage(const std::string& image) {
  // The digest goes first, since its own colon (sha256:...) would otherwise be taken for the
  // tag's.
  std::string repo = image.substr(0, image.find('@'));
  const auto slash = repo.rfind('/');
  // Only a colon after the last slash starts a tag. In registry:5000/mariadb the colon belongs to
  // the port and stays.
  if (const auto colon = repo.rfind(':'); colon != std::string::npos && (slash == std::string::npos || colon > slash))
    repo.resize(colon);
  std::string last = lower(slash == std::string::npos ? repo : repo.substr(repo.rfind('/') + 1));
  // Images kept once per architecture ("mysql-amd64") are the same image.
  for (const char* arch : {"-amd64", "-arm64", "-aarch64", "-x86_64"}) {
    if (last.ends_with(arch)) last.resize(last.size() - std::string_view(arch).size());
  }
  // The whole name must match: mysql-backup is no engine, though it begins like one.
  if (last == "mysql" || last == "mysql-server" || last == "percona" || last == "percona-server")
    return DatabaseEngine::MySQL;
  if (last == "mariadb") return DatabaseEngine::MariaDB;
  if (last == "postgres" || last == "postgresql") return DatabaseEngine::PostgreSQL;
  return std::nullopt;
}

ServiceFiles ServiceMounts(const YAML::Node& service, const std::map<std::string, std::string>& secrets,
                           const std::string& projectDir) {
  ServiceFiles out{.projectDir = projectDir};
  const YAML::Node volumes = service["volumes"];
  if (volumes && volumes.IsSequence()) {
    for (const auto& v : volumes) {
      if (v.IsScalar()) {
        const std::string spec = v.Scalar();
        const auto first = spec.find(':');
        // Without a colon the entry is only a path in the container, with no host side to read.
        if (first == std::string::npos) continue;
        const auto second = spec.find(':', first + 1);
        // For ./pw:/run/pw:ro the colons are at 4 and 12, so the target is the 7 characters from
        // 5, /run/pw, and the mode is left out.
        addMount(out, spec.substr(0, first), spec.substr(first + 1, second == std::string::npos ? second : second - first - 1));
      } else if (v.IsMap() && scalarOf(v["type"]) == "bind") {
        addMount(out, scalarOf(v["source"]), scalarOf(v["target"]));
      }
    }
  }
  const YAML::Node used = service["secrets"];
  if (used && used.IsSequence()) {
    for (const auto& s : used) {
      const std::string source = s.IsMap() ? scalarOf(s["source"]) : scalarOf(s);
      std::string target = s.IsMap() ? scalarOf(s["target"]) : "";
      if (target.empty()) target = source;
      // A bare target is a file name under /run/secrets: db_pw becomes /run/secrets/db_pw, while
      // /etc/pw stays. Secrets are added after volumes, so a secret replaces a file mounted at the
      // same path.
      if (target[0] != '/') target = "/run/secrets/" + target;
      if (auto file = secrets.find(source); file != secrets.end()) out.files[target] = file->second;
    }
  }
  return out;
}

DatabaseService DatabaseOf(const ProjectService& service, DatabaseEngine engine, const ServiceFiles& files) {
  DatabaseService d{.service = service.name, .engine = engine, .image = service.image};
  const Names names = namesOf(engine);
  DatabaseLogin login{.user = engine == DatabaseEngine::PostgreSQL ? "postgres" : "root"};
  std::string problem;
  if (engine == DatabaseEngine::PostgreSQL) {
    if (auto user = fromEnv(service, files, "POSTGRES_USER", problem); user && !user->empty()) login.user = *user;
  }
  std::optional<std::string> password;
  for (const auto& name : names.passwords) {
    // The first name given ends the search even if its value is empty. A problem ends it too,
    // including one from POSTGRES_USER_FILE above, so that the first reason is the one reported.
    if (password || !problem.empty()) break;
    password = fromEnv(service, files, name, problem);
  }
  for (const auto& name : names.empty) {
    // The value's meaning is not looked at: "no" allows an empty password just as "yes" does.
    if (auto it = service.environment.find(name); it != service.environment.end() && !it->second.empty())
      login.emptyAllowed = true;
  }
  if (engine == DatabaseEngine::PostgreSQL) {
    if (auto it = service.environment.find("POSTGRES_HOST_AUTH_METHOD"); it != service.environment.end())
      login.emptyAllowed = it->second == "trust";
  }
  for (const auto& name : names.databases) {
    // A database name that cannot be read does not block the login; the next name is tried, and
    // the field may stay empty.
    std::string ignored;
    if (auto db = fromEnv(service, files, name, ignored); db && !db->empty()) {
      login.database = *db;
      break;
    }
  }
  // PostgreSQL's image names the database after the user when POSTGRES_DB is not given: user app,
  // database app.
  if (engine == DatabaseEngine::PostgreSQL && login.database.empty()) login.database = login.user;
  // Comes before the password test, so an unreadable _FILE is reported even where an empty
  // password would be allowed.
  if (!problem.empty()) {
    d.problem = fmt::format("service {}: {}", service.name, problem);
    return d;
  }
  if (password && !password->empty()) {
    // An empty password that was given is treated like none: it passes only with emptyAllowed,
    // leaving the password field empty.
    login.password = *password;
  } else if (!login.emptyAllowed) {
    std::vector<std::string> looked;
    // For MySQL the list reads MYSQL_ROOT_PASSWORD, MYSQL_ROOT_PASSWORD_FILE,
    // MYSQL_ALLOW_EMPTY_PASSWORD.
    for (const auto& n : names.passwords) looked.insert(looked.end(), {n, n + "_FILE"});
    looked.insert(looked.end(), names.empty.begin(), names.empty.end());
    if (engine == DatabaseEngine::PostgreSQL) looked.push_back("POSTGRES_HOST_AUTH_METHOD=trust");
    const char* whose = engine == DatabaseEngine::PostgreSQL ? "superuser" : "root";
    d.problem = fmt::format("service {} gives the {} {} password in none of {}", service.name, EngineName(engine),
                            whose, fmt::join(looked, ", "));
    return d;
  }
  // The login is set only here, after both refusals, so a result carries either a login or a
  // problem, never both.
  d.login = login;
  return d;
}

}  // namespace kv::core

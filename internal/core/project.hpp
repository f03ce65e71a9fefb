// The application's compose project as docker-compose itself reads it: which
// files, merged in which order, interpolated from which environment, which
// services run under the active profiles, which of them are databases and
// how to log in to each. Every command that needs the project reads it here
// and passes the same -f files to docker-compose.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "internal/pkg/errors/errors.hpp"

namespace kv::core {

// Percona Server speaks MySQL and is one with it here.
enum class DatabaseEngine { MySQL, MariaDB, PostgreSQL };

// "mysql", "mariadb", "postgresql".
std::string_view EngineName(DatabaseEngine engine);
// A name as app.databases takes it: mysql, mariadb, percona, postgres or
// postgresql (any case).
std::optional<DatabaseEngine> ParseEngine(std::string_view name);
// The engine an image is by its repository's last name, whatever the
// registry, path and tag ("registry:5000/library/mariadb:11" is MariaDB).
std::optional<DatabaseEngine> EngineOfImage(const std::string& image);

// How the tool logs in to a database service: what the image itself reads
// when it initialises its data folder.
struct DatabaseLogin {
  std::string user;      // "root" for MySQL and MariaDB; POSTGRES_USER or "postgres"
  std::string password;  // empty with emptyAllowed
  bool emptyAllowed = false;
  std::string database;  // MYSQL_DATABASE, MARIADB_DATABASE, POSTGRES_DB; may be empty
};

struct DatabaseService {
  std::string service;
  DatabaseEngine engine = DatabaseEngine::MySQL;
  std::string image;  // interpolated, as written
  // Unset when the service gives none of the variables looked for; `problem`
  // then names them.
  std::optional<DatabaseLogin> login;
  std::string problem;
};

struct ProjectService {
  std::string name;
  std::string image;  // interpolated; empty when not given
  bool builds = false;
  // env_file entries, then environment (map or list), interpolated; a name
  // without a value takes the tool's environment, as docker-compose does.
  std::map<std::string, std::string> environment;
  std::vector<std::string> profiles;
};

struct ProjectVolume {
  std::string key;   // as the file names it
  std::string name;  // as the engine names it: "<project>_<key>", or its `name:`
  bool external = false;
};

struct ProjectOptions {
  std::string dir;  // the project folder; empty: the working folder
  // app.compose_file: the files, as -f takes them, relative to dir; empty:
  // the names docker-compose looks for, and its override file beside it.
  std::vector<std::string> files;
  // app.databases: service -> engine name, for images of another name.
  std::map<std::string, std::string> databases;
  // The tool's environment; it wins over .env, as in docker-compose. Unset:
  // the process environment.
  std::function<std::optional<std::string>(const std::string&)> environ;
};

class Project {
 public:
  // Reads and checks the whole project: a missing or unparsable file, an
  // interpolation without a value, a missing env_file or secret file, or a
  // service app.databases names that the project lacks is one line naming
  // the file and the key.
  [[nodiscard]] static Result<Project> Load(const ProjectOptions& options = {});

  const std::string& Dir() const { return dir_; }          // absolute
  const std::vector<std::string>& Files() const { return files_; }  // absolute, in merge order
  std::vector<std::string> FileArgs() const;               // "-f", file, ... for docker-compose
  // "-p", name, "--project-directory", dir and the -f files: what every
  // docker-compose run on the project starts with.
  std::vector<std::string> ComposeArgs() const;
  const std::string& Name() const { return name_; }        // the compose project name
  // Said once to the operator, as docker-compose would (several files
  // found under the names it looks for).
  const std::vector<std::string>& Warnings() const { return warnings_; }
  // What the project's .env sets.
  const std::vector<std::pair<std::string, std::string>>& DotEnv() const { return dotenv_; }

  // The services under the active profiles (COMPOSE_PROFILES), in file order.
  const std::vector<ProjectService>& Services() const { return services_; }
  std::vector<std::string> ServiceNames() const;
  const ProjectService* Service(const std::string& name) const;

  const std::vector<DatabaseService>& Databases() const { return databases_; }
  // The database service named, or the only one when the name is empty.
  [[nodiscard]] Result<DatabaseService> Database(const std::string& service = "") const;

  // Services app.databases names that the project (under its active
  // profiles) does not have.
  const std::vector<std::string>& AbsentDatabases() const { return absent_; }

  // The named volumes the project declares.
  const std::vector<ProjectVolume>& Volumes() const { return volumes_; }

  // The files merged before interpolation: what a release pins, so that
  // docker-compose still interpolates it from the project's .env.
  const YAML::Node& Merged() const { return raw_; }
  // The same, every value interpolated.
  const YAML::Node& Resolved() const { return resolved_; }

 private:
  std::string dir_;
  std::vector<std::string> files_;
  std::string name_;
  std::vector<std::string> warnings_;
  std::vector<std::pair<std::string, std::string>> dotenv_;
  std::vector<ProjectService> services_;
  std::vector<DatabaseService> databases_;
  std::vector<std::string> absent_;
  std::vector<ProjectVolume> volumes_;
  YAML::Node raw_;
  YAML::Node resolved_;
};

// The project name docker-compose gives a folder: COMPOSE_PROJECT_NAME when
// set, else the folder's name in lower case with only letters, digits, '-'
// and '_' kept.
std::string ComposeProjectName(const std::string& folder);

// A compose document as text, each scalar quoted as it was read, so that
// docker-compose reads every value as it read the original ("80:80" stays a
// string).
std::string EmitCompose(const YAML::Node& doc);

// The names docker-compose looks for, in its order.
inline constexpr const char* kComposeFileNames[] = {"compose.yaml", "compose.yml", "docker-compose.yaml",
                                                    "docker-compose.yml"};

}  // namespace kv::core

// What the report tells of the application's compose project: where it is,
// each database service and whether its server answers, each named volume
// and its size. The project is read through its one reader (Project); the
// servers are asked inside their own containers, with the database's own
// client, so that nothing needs to be published on the host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/core/project.hpp"
#include "internal/pkg/report/inventory.hpp"
#include "internal/pkg/utils/process.hpp"

namespace kv::core {

struct DatabaseStatus {
  std::string service;
  DatabaseEngine engine = DatabaseEngine::MySQL;
  std::string image;
  bool reachable = false;
  std::string version;  // as the server says it; empty when not reachable
  std::string problem;  // why not reachable
};

struct VolumeStatus {
  std::string key;   // as the project names it
  std::string name;  // as the engine names it
  bool external = false;
  bool present = false;  // the engine has it (a volume not made yet is absent)
  std::uint64_t bytes = 0;
  std::string mountpoint;
};

struct ProjectStatus {
  bool found = false;  // a compose file was there to read
  std::string dir;
  std::string name;
  std::vector<std::string> files;
  std::string problem;  // no project, or one that could not be read: the reason
  std::vector<DatabaseStatus> databases;
  std::vector<std::string> absent;  // services app.databases names that the project lacks
  std::vector<VolumeStatus> volumes;
  // The scaffold's `mysql` service as the report always showed it.
  std::optional<report::DBCredentials> scaffold;

  // What fails `report --check`: a service app.databases names that is not
  // there, a database that does not answer, a project that cannot be read.
  // A host without a project fails nothing.
  [[nodiscard]] std::vector<std::string> Failures() const;
};

// The project as the configuration describes it, in dir ("": the working
// folder).
[[nodiscard]] ProjectOptions ProjectOptionsFor(const config::Config& config, const std::string& dir);

// Reads the project and asks the engine about its databases and volumes.
[[nodiscard]] ProjectStatus ReadProjectStatus(utils::ProcessRunner& runner, const ProjectOptions& options);

// Asks one database service's server for its version inside its container:
// `mysql`/`mariadb -N -e 'SELECT VERSION()'` or `psql -tAc 'SHOW
// server_version'`, the password only in the client's environment.
[[nodiscard]] DatabaseStatus ProbeDatabase(utils::ProcessRunner& runner, const Project& project,
                                           const DatabaseService& database);

// Each named volume: whether the engine has it and the bytes in it.
[[nodiscard]] std::vector<VolumeStatus> ReadVolumes(utils::ProcessRunner& runner,
                                                    const std::vector<ProjectVolume>& volumes);

// The credentials the report's "Database Configuration" section shows for a
// service named `mysql`: root with MYSQL_ROOT_PASSWORD, or MYSQL_USER with
// MYSQL_PASSWORD, and MYSQL_DATABASE. Unset without a user and a password.
[[nodiscard]] std::optional<report::DBCredentials> ScaffoldCredentials(const Project& project);

}  // namespace kv::core

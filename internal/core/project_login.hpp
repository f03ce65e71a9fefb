// Which services are databases, and how the tool logs in to one: from what
// the database image itself reads when it initialises its data folder.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "internal/core/project.hpp"

namespace kv::core {

// What a service's container sees, from the host: files at a path (its
// secrets and files mounted one by one) and folders mounted from the
// project.
struct ServiceFiles {
  std::map<std::string, std::string> files;                  // container path -> host file
  std::vector<std::pair<std::string, std::string>> folders;  // container folder -> host folder
  std::string projectDir;
};

// `secrets` maps a top-level secret's name to its host file.
ServiceFiles ServiceMounts(const YAML::Node& service, const std::map<std::string, std::string>& secrets,
                           const std::string& projectDir);

DatabaseService DatabaseOf(const ProjectService& service, DatabaseEngine engine, const ServiceFiles& files);

}  // namespace kv::core

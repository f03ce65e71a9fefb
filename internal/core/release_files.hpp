// The project's own files a release keeps beside its compose file: what its
// services mount read-only from app/ or docker/, and their env files there.
// A rollback then brings back the configuration the release ran with, while
// folders the containers write (logs, data) stay where they are: a
// read-write mount is state, never copied.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "internal/pkg/errors/errors.hpp"

namespace kv::core {

// The kept paths of a compose file, relative to the project folder
// ("docker/nginx/conf.d"), each once: service by service, its mounts and
// then its env files.
[[nodiscard]] Result<std::vector<std::string>> ReleaseFiles(const std::string& composeText);

// Where a kept path ("docker/nginx/conf.d") is mounted from.
using MountPlace = std::function<std::string(const std::string& path)>;

// Points every kept path of the document at where(path).
void MountReleaseFiles(YAML::Node& doc, const MountPlace& where);

// Each path is there in project; "<path> is mounted read-only but missing: a
// release keeps it" otherwise.
[[nodiscard]] Status CheckReleaseFiles(const std::vector<std::string>& paths, const std::string& project);

// Keeps each path of project in the store by its content, as
// store/<digest>/<path> (folders whole, links as links), the digest a
// SHA-256 of the path and of the names, kinds, modes, link targets and bytes
// below it. Content kept already is not copied again and keeps its place: a
// service whose kept files did not change is mounted from where it was, and
// docker-compose leaves its container as it is. Returns each path's digest;
// a path that is missing is an error naming it.
[[nodiscard]] Result<std::map<std::string, std::string>> KeepReleaseFiles(const std::vector<std::string>& paths,
                                                                          const std::string& project,
                                                                          const std::string& store);

// Removes from the store every folder that `used` does not name, and what
// a keep cut short left.
[[nodiscard]] Status PruneReleaseFiles(const std::string& store, const std::set<std::string>& used);

}  // namespace kv::core

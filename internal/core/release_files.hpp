// The project's own files a release keeps beside its compose file: what its
// services mount read-only from app/ or docker/, and their env files there.
// A rollback then brings back the configuration the release ran with, while
// folders the containers write (logs, data) stay where they are: a
// read-write mount is state, never copied.
#pragma once

#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "internal/pkg/errors/errors.hpp"

namespace kv::core {

// The kept paths of a compose file, relative to the project folder
// ("docker/nginx/conf.d"), each once: service by service, its mounts and
// then its env files.
[[nodiscard]] Result<std::vector<std::string>> ReleaseFiles(const std::string& composeText);

// Points every kept path of the document at root/<path>.
void MountReleaseFiles(YAML::Node& doc, const std::string& root);

// Each path is there in project; "<path> is mounted read-only but missing: a
// release keeps it" otherwise.
[[nodiscard]] Status CheckReleaseFiles(const std::vector<std::string>& paths, const std::string& project);

// Copies each path from project into root (folders whole, links as links);
// one that is missing is an error naming it.
[[nodiscard]] Status CopyReleaseFiles(const std::vector<std::string>& paths, const std::string& project,
                                      const std::string& root);

}  // namespace kv::core

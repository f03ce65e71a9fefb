// What an installation holds: the images of the local registry and the
// versions of the installed tools. The application's project is read in
// core (core/report_project), never here.
//
// Every operation is stateless and may be called from any thread.
#pragma once

#include <string>
#include <vector>

#include "internal/pkg/utils/process.hpp"

namespace kv::report {

// One tag of one repository of the local registry.
struct ImageInfo {
  std::string Name;     // repository name as the catalog lists it
  std::string Version;  // one of its tags
};

// Empty text: the version could not be read.
struct DependencyVersions {
  std::string DockerVersion;
  std::string ComposeVersion;
  std::string RegistryVersion;
  std::string JQVersion;
  std::string GitVersion;
};

// How a MySQL client logs in. Host names the compose service; Port is never
// filled in: whoever connects finds the published port itself.
struct DBCredentials {
  std::string Host;
  std::string Port;
  std::string User;
  std::string Password;
  std::string Database;
};

// The local registry at its default port; the tool itself always asks the
// configuration (Config::RegistryBaseURL).
inline constexpr const char* kLocalRegistryBase = "http://127.0.0.1:5000";

// Lists every tag of every repository of the local registry over the Registry
// HTTP API v2, in catalog order, following the registry's pages of
// repositories and of tags. Never fails: an unreachable registry or an
// unreadable catalog gives an empty list; a repository whose tag list cannot
// be read is left out. The count is the list's length.
struct LoadedImages {
  std::vector<ImageInfo> images;
  int count = 0;
};
// registryBase: "http://host:port".
[[nodiscard]] LoadedImages GetLoadedImages(const std::string& registryBase);

// Asks docker, docker-compose, registry, git and jq for their versions, each
// program run directly (no shell, no text tools: a minimal host has neither
// awk nor grep to spare). Never fails; an unreadable version is empty. A
// version `known` holds is taken as it is, its program not run.
[[nodiscard]] DependencyVersions GetDependencyVersions();
[[nodiscard]] DependencyVersions GetDependencyVersions(utils::ProcessRunner& runner,
                                                       const DependencyVersions& known = {});

// How each tool's version is read from its output: the first line, its
// trailing blanks removed; the second word of the first line naming a
// "Version" (`docker version`); the last word of the first line (`registry
// -v`, `git --version`); the text between the first two dashes of the first
// line (`jq --version`). "" when the output has no such part.
[[nodiscard]] std::string FirstLine(const std::string& output);
[[nodiscard]] std::string DockerVersionFromOutput(const std::string& output);
[[nodiscard]] std::string LastWordOfFirstLine(const std::string& output);
[[nodiscard]] std::string JQVersionFromOutput(const std::string& output);

// The version number in a program's version line, without a leading "v":
// "Docker Compose version v2.29.7" and "docker-compose version 1.29.2, build
// unknown" both give the number; a line without one gives "".
[[nodiscard]] std::string VersionNumber(const std::string& line);

}  // namespace kv::report

// The texts `app create` lays out: the compose project, its nginx, MySQL and
// build-context files, the Kubernetes manifest and the log-rotation script.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/errors/errors.hpp"

namespace kv::core {

// Where the application lives on a production host. The cron line and the
// log-rotation script refer to it by absolute path.
inline constexpr std::string_view kAppHome = "/data/korvanta";

// The daily cron line that runs the log-rotation script.
inline constexpr std::string_view kLogrotateCronLine = "0 0 * * * /bin/bash /data/korvanta/scripts/logrotate_app.sh";

// The script's path relative to the working directory.
inline constexpr std::string_view kLogrotateScript = "scripts/logrotate_app.sh";

struct AppFile {
  std::string path;  // relative to the working directory
  std::string text;
};

// The generated text files for an image architecture ("amd64" or "arm64").
// dbPassword goes into the two password slots of docker-compose.yml; it must
// already be known to fit a double-quoted YAML scalar (see dbPasswordProblem).
// REQUIRES: arch is "amd64" or "arm64"; otherwise "unsupported architecture: %s".
[[nodiscard]] Result<std::vector<AppFile>> AppTextFiles(std::string_view arch, std::string_view dbPassword,
                                                        std::string_view registry);

// Empty when the password can stand between double quotes in both slots of
// docker-compose.yml; otherwise why it cannot.
std::string dbPasswordProblem(std::string_view password);

}  // namespace kv::core

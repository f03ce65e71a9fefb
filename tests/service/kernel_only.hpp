// The report and a command's start-up on a host that has nothing but the
// kernel and the programs the install put in /usr/local/bin, for the session
// test to run once the platform and the application are up.
#pragma once

#include "tests/support/session.hpp"

namespace kv::testsupport::session {

// Runs `report`, `report --json`, `version` and `app stop` (in a folder
// without docker-compose.yml) once with the full PATH and once with PATH
// holding /usr/local/bin alone, and expects the same host facts, catalog,
// images, database and tool versions from both, each fact matching what the
// host's own tools say. REQUIRES: inside the sandbox, after an install.
void ExpectTheKernelSuffices(const WorkDir& work);

}  // namespace kv::testsupport::session

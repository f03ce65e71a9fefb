// The release commands of the application: deploy, rollback, releases.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cmd/korvanta/leaves.hpp"

namespace kv::cli {

std::map<std::vector<std::string>, Leaf> ReleaseLeaves();

}  // namespace kv::cli

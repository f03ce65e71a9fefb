// What each command that works on the host or the application runs through
// the service manager, and the text its failure is reported with.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cmd/korvanta/tree.hpp"
#include "internal/service/manager.hpp"

namespace kv::cli {

// An operation may change the failure text for the part it is about to run.
using Operation = std::function<Status(service::Manager&, const std::vector<std::string>& words, const Flags& flags,
                                       std::string& failureText)>;

struct Leaf {
  std::string failureText;  // "Failed to ...: ", the cause follows
  Operation run;
  // Commands that change the host run one at a time (the host lock); the
  // others only read it, and a pass-through may run as long as a followed log.
  bool changesHost = true;
  // A listing or check that may run from read-only media (a bundle's folder
  // on a DVD) keeps no log file, failing too: the folder it runs in stays as
  // it was.
  bool writesLog = true;
};

// Keyed by command path, {"app", "start"}.
const std::map<std::vector<std::string>, Leaf>& Leaves();

}  // namespace kv::cli

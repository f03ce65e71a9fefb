// What the flows work through, handed to the manager by whoever builds it:
// `main` wires the real host, a unit test a scripted one. A flow reaches
// outside programs, the host's facts, the clock and the screen only through
// these, so its order, its failures and what it shows are tested without
// root.
#pragma once

#include <string>

#include "internal/pkg/display/progress.hpp"
#include "internal/pkg/output/output.hpp"
#include "internal/pkg/utils/process.hpp"
#include "internal/service/preflight.hpp"

namespace kv::service {

struct Seams {
  utils::ProcessRunner* runner = nullptr;
  HostFacts host;  // users, mounts, processes and files as the preflight sees them
  display::Progress::Now clock = &display::Clock::now;  // the step display's durations
  output::Output* output = nullptr;  // every line for a person or a program
  std::string recordPath;            // the host record
};

// The real ones: the process-wide runner, this host, the steady clock, the
// process's output and the record under /var/lib.
Seams RealSeams();

}  // namespace kv::service

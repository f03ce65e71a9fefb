// Start-up and dispatch: reads the command line against the command tree and
// runs the one command it names.
#pragma once

namespace kv::cli {

// Runs the tool for the process arguments and returns the exit status.
int Main(int argc, char** argv);

}  // namespace kv::cli

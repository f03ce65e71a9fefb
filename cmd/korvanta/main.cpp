/*
 * Hands the process arguments to Main and exits with its status.
 */
#include "cmd/korvanta/commands.hpp"

int main(int argc, char** argv) { return kv::cli::Main(argc, argv); }

// Where the tool keeps its own state on the host, and what each install
// step may create or change there: the host record is kept from this.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/config/config.hpp"

namespace kv::service {

inline constexpr const char* kHostRecordPath = "/var/lib/korvanta/host.json";
inline constexpr const char* kAuditLogPath = "/var/log/korvanta/audit.jsonl";

// Roles of the data folders: only the engine's or the registry's own entries
// are ever taken out of a folder that was there before.
inline constexpr const char* kEngineData = "engine-data";
inline constexpr const char* kRegistryData = "registry-data";
// A configured configuration folder: one the tool made goes whole, with
// whatever the engine or the registry keeps there beside the tool's files.
inline constexpr const char* kConfigFolder = "config";

struct Footprint {
  std::vector<std::string> files;
  std::vector<std::pair<std::string, std::string>> folders;  // path, role
  bool profile = false;                                       // the /etc/profile export block
};

// Whether anything is at path, a dangling link included: what the record
// and the uninstall ask of every path they handle.
bool Present(const std::string& path);

// What the install step of that name may write; empty for steps that write
// nothing on the host's file system (the images go into the registry).
Footprint StepFootprint(const config::Config& config, const std::string& step);

// The top-level entries the engine and the registry make in their data
// folders.
const std::vector<std::string>& EngineDataLayout();
const std::vector<std::string>& RegistryDataLayout();

// The programs an install places, for a host installed before the record
// existed.
std::vector<std::string> KnownPrograms(const config::Config& config);

// The files an install generates beside its programs (units, configuration).
std::vector<std::string> KnownGeneratedFiles(const config::Config& config);

}  // namespace kv::service

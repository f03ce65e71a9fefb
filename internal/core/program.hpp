// How every installer puts a program on the host and takes it off again: from
// the bundle folder beside the tool (offline) or from the mirror (online,
// checked against its digest in download.checksums), through a temporary
// file beside the destination that gets its mode, is flushed and renamed into
// place, so a running copy is replaced, never written into, and a crash
// leaves the old program or the new one.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/config/config.hpp"
#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/logger/logger.hpp"
#include "internal/pkg/utils/temp.hpp"

namespace kv::core {

// The folder of this build's offline files and the last segment of mirror
// paths: "x86_64" or "aarch64".
std::string getArchDir();

// "<mirror base>/<archDir>/<file>", the base being registry.download_url.
std::string MirrorURL(const config::Config& config, std::string_view archDir, std::string_view file);

// The expected MD5 of a mirror file from download.checksums, keyed
// "<archDir>/<file>". A download without one is refused: an unchecked binary
// would end up running as root.
[[nodiscard]] Result<std::string> ExpectedDigest(const config::Config& config, const std::string& key);

// Creates path and its missing parents with mode (less the umask); an
// existing folder is left as it is. Errors read "mkdir <path>: <cause>".
[[nodiscard]] Status MakeDirs(const std::string& path, mode_t mode);

// Decides, path by path, what an uninstall may delete: the host record says
// what the tool made; without one, everything a component knows is taken.
using RemovalPolicy = std::function<bool(const std::string& path)>;
inline bool RemoveAny(const std::string&) { return true; }

// One file of the bundle or the mirror, and how messages name it.
struct ProgramFile {
  std::string file;             // in the architecture folder: "jq", "docker-28.0.0.tgz"
  std::string name;             // in errors: "jq", "docker-compose", "registry", "docker"
  std::string label;            // in the download log line: "jq", "Docker Compose", "Registry", "Docker"
  std::string kind = "binary";  // "binary" or "archive"
};

// The platform's programs, as the bundle and the mirror name them.
inline ProgramFile DockerArchive(const config::Config& config) {
  return {config.DockerArchiveName(), "docker", "Docker", "archive"};
}
inline const ProgramFile kComposeBinary{"docker-compose", "docker-compose", "Docker Compose"};
inline const ProgramFile kRegistryProgram{"registry", "registry", "Registry"};
inline const ProgramFile kJQProgram{"jq", "jq", "jq"};

// The bundle's files as its verification found them: the path in the
// architecture folder ("jq", "images/nginx#1.26-alpine") to the SHA-256 (hex)
// the manifest, or SHA256SUMS, gives it.
using VerifiedFiles = std::map<std::string, std::string>;

// A fetched file: in the bundle (offline, not verified), or in a private
// temporary folder that goes with this value (online, or a verified bundle's
// file copied there as it was checked).
struct FetchedFile {
  std::string path;
  std::optional<utils::TempDir> holder;
};

class ProgramInstaller {
 public:
  // verified: the files of the bundle as verified; when it holds any, an
  // offline fetch installs only what hashes to them.
  ProgramInstaller(const config::Config& config, std::shared_ptr<logger::Logger> logger,
                   std::shared_ptr<const VerifiedFiles> verified = nullptr);

  // `file` of this build's architecture folder (bundle or mirror), ready to
  // read. Errors name the program and what kind of file it is: offline
  // "<name> <kind> not found at <path>" (a folder, FIFO or device there is
  // refused by name), online "failed to download <name>: <cause>".
  // A verified bundle's file is read once, into a folder only root can
  // write, hashed on the way: one replaced after its verification is
  // refused, naming it, and never runs or is installed.
  [[nodiscard]] Result<FetchedFile> Fetch(const ProgramFile& program, bool offline) const;

  // Downloads `file` of the mirror's archDir folder to target, checked
  // against its digest in download.checksums (refused without one). workDir:
  // where the download keeps its pieces ("": the shared work folder).
  [[nodiscard]] Status Download(const ProgramFile& program, const std::string& archDir, const std::string& target,
                                bool drawProgress, const std::string& workDir = "") const;

  // Fetches the program and places it at dest with mode 0755 (missing
  // folders are made 0755); "failed to copy <name> binary: <cause>".
  [[nodiscard]] Status Install(const ProgramFile& program, const std::string& dest, bool offline) const;

  // Places a file at dest with mode 0755 through a flushed temporary file and
  // a rename.
  [[nodiscard]] Status Place(const std::string& source, const std::string& dest) const;

  // Removes the program at dest. One that is not there is no error; one that
  // cannot be removed is ("failed to remove <dest>: <cause>").
  // With a policy, a path it refuses is left as it is (and is no error).
  [[nodiscard]] Status Remove(const std::string& dest, const RemovalPolicy& may = RemoveAny) const;

 private:
  [[nodiscard]] Result<FetchedFile> stage(const ProgramFile& program, const std::string& path) const;

  const config::Config& config_;
  std::shared_ptr<logger::Logger> logger_;
  std::shared_ptr<const VerifiedFiles> verified_;
};

}  // namespace kv::core

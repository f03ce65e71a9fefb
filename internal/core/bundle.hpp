// Making the offline bundle on a connected machine, without an engine: the
// platform's programs for one architecture from the mirror, and every
// configured image from the remote registry the online install uses, each
// written as an archive `docker load` reads and the offline install loads
// straight into the local registry, under the name the online install
// gives it (name-arch#tag). SHA256SUMS covers every file.
//
//   OUTPUT/ARCH/docker-<version>.tgz, docker-compose, registry, jq
//   OUTPUT/ARCH/images/<name>-<arch>#<tag>
//   OUTPUT/ARCH/korvanta-bundle.json, SHA256SUMS (and .sig when signed)
//
// A run holds a lock on the output folder (OUTPUT/.korvanta-bundle.lock); a
// second run into the same folder fails at once naming the first. Work files
// are kept in OUTPUT/.korvanta-work, and each file is moved into the
// architecture folder only once complete.
//
// A second run fetches only what is missing or does not match: a program
// that SHA256SUMS lists with its digest, and an image archive that carries
// the manifest the registry serves now with every blob intact, are kept.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/config/config.hpp"
#include "internal/core/program.hpp"
#include "internal/pkg/errors/errors.hpp"
#include "internal/pkg/logger/logger.hpp"
#include "internal/pkg/output/output.hpp"

namespace kv::core {

// How many files (programs and images) are fetched at the same time.
inline constexpr int kParallelBundleFiles = 4;

class BundleCreator {
 public:
  // archMapping: kernel machine names to image architecture names.
  BundleCreator(const config::Config& config, std::shared_ptr<logger::Logger> logger,
                std::map<std::string, std::string> archMapping, output::Output& out);

  // archDir: "x86_64" or "aarch64". Every file is attempted; the error
  // lists each one that failed, and SHA256SUMS is written only when none did.
  // The manifest and SHA256SUMS are written last; signKey ("" for none) signs the manifest.
  [[nodiscard]] Status CreateBundle(const std::string& archDir, const std::string& outputDir,
                                    const std::string& signKey = "");

 private:
  [[nodiscard]] Status fetchImage(const std::string& spec, const std::string& archDir, const std::string& dir);
  [[nodiscard]] Status fetchProgram(const ProgramFile& program, const std::string& archDir, const std::string& dir,
                                    const std::map<std::string, std::string>& sums);
  void say(const std::string& line);

  const config::Config& config_;
  std::shared_ptr<logger::Logger> logger_;
  std::map<std::string, std::string> archMapping_;
  output::Output& out_;
  std::string work_;  // this run's work folder, set by CreateBundle
  std::mutex digestsMu_;
  std::map<std::string, std::string> digests_;  // image file -> the manifest digest the registry served
};

}  // namespace kv::core

#include "internal/core/program.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/core/docker.hpp"
#include "internal/pkg/downloader/downloader.hpp"
#include "internal/pkg/output/output.hpp"
#include "internal/pkg/utils/system.hpp"

namespace kv::core {
namespace {

constexpr const char* kFetchPrefix = "korvanta-fetch-";

}  // namespace

ProgramInstaller::ProgramInstaller(const config::Config& config, std::shared_ptr<logger::Logger> logger)
    : config_(config), logger_(std::move(logger)) {}

Result<FetchedFile> ProgramInstaller::Fetch(const ProgramFile& program, bool offline) const {
  const std::string key = getArchDir() + "/" + program.file;
  if (offline) {
    struct stat st;
    if (::stat(key.c_str(), &st) != 0) return failf("%s %s not found at %s", program.name, program.kind, key);
    KV_TRY(utils::RequireRegularFile(key));
    return FetchedFile{key, std::nullopt};
  }
  auto dir = utils::TempDir::Create(kFetchPrefix);
  if (!dir) return failWrap("failed to create temp directory", dir.error());
  const std::string target = dir->path() + "/" + std::filesystem::path(program.file).filename().string();
  // The live bar redraws in place: only for the full-screen display.
  KV_TRY(Download(program, getArchDir(), target, output::Process().GetMode() == output::Mode::Screen));
  return FetchedFile{target, std::move(*dir)};
}

Status ProgramInstaller::Download(const ProgramFile& program, const std::string& archDir, const std::string& target,
                                  bool drawProgress, const std::string& workDir) const {
  const std::string url = mirrorURL(config_, archDir, program.file);
  logger_->Info(fmt::sprintf("Downloading %s binary from %s", program.label, url));
  // Refused without a digest: an unchecked download would run as root.
  KV_ASSIGN_OR_RETURN(const std::string digest, expectedDigest(config_, archDir + "/" + program.file));
  std::vector<downloader::Option> options{downloader::WithExpectedHash(digest)};
  if (!drawProgress) options.push_back(downloader::WithOutput(nullptr));
  if (!workDir.empty()) options.push_back(downloader::WithWorkDir(workDir));
  auto dl = downloader::NewDownloader(url, target, options);
  if (!dl) return failWrap("failed to create downloader", dl.error());
  if (auto s = (*dl)->Download(); !s) return failf("failed to download %s: %s", program.name, s.error().message());
  return {};
}

Status ProgramInstaller::Install(const ProgramFile& program, const std::string& dest, bool offline) const {
  KV_ASSIGN_OR_RETURN(const FetchedFile fetched, Fetch(program, offline));
  if (auto s = Place(fetched.path, dest); !s) {
    return failf("failed to copy %s binary: %s", program.name, s.error().message());
  }
  return {};
}

Status ProgramInstaller::Place(const std::string& source, const std::string& dest) const {
  const std::string dir = std::filesystem::path(dest).parent_path().string();
  KV_TRY(makeDirs(dir, 0755));
  return utils::CopyFileAtomic(source, dest, 0755);
}

Status ProgramInstaller::Remove(const std::string& dest, const RemovalPolicy& may) const {
  if (!may(dest)) {
    logger_->Info("Leaving " + dest + ": not made by korvanta");
    return {};
  }
  if (::unlink(dest.c_str()) != 0 && errno != ENOENT) return failf("failed to remove %s: %s", dest, errnoText(errno));
  return {};
}

}  // namespace kv::core

/*
 * Fetches a program from the offline folder or the mirror and puts it on the host, or takes it off
 * again. Install runs Fetch and then Place; the FetchedFile between them owns any temporary
 * folder, so it must live until the copy is done. Offline, Fetch goes through stage when verified
 * files are known; online it goes through Download, which needs a digest before a downloader is
 * made. The installer holds the configuration by reference, so the configuration must outlive it.
 */
#include "internal/core/program.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/printf.h>

#include "internal/pkg/downloader/downloader.hpp"
#include "internal/pkg/output/output.hpp"
#include "internal/pkg/utils/files.hpp"

namespace kv::core {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFetchPrefix = "korvanta-fetch-";

}  // namespace

std::string getArchDir() { return config::kArchFolder; }

std::string MirrorURL(const config::Config& config, std::string_view archDir, std::string_view file) {
  return fmt::sprintf("%s/%s/%s", config.Registry.DownloadURL, archDir, file);
}

Result<std::string> ExpectedDigest(const config::Config& config, const std::string& key) {
  // An entry with an empty value counts as missing, so a key left blank stops the download here
  // instead of passing an empty hash on.
  auto it = config.Download.Checksums.find(key);
  if (it == config.Download.Checksums.end() || it->second.empty()) {
    return failf("no expected MD5 digest for %s: add it under download.checksums in configs/config.yaml", key);
  }
  return it->second;
}

// Works from the top down by recursion: for /opt/a/b with only /opt there, the call for /opt/a/b
// first calls itself for /opt/a, which makes that folder, and then makes its own. A link to a
// folder counts as a folder.
Status MakeDirs(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return failf("mkdir %s: %s", path, errnoText(ENOTDIR));
  }
  const fs::path parent = fs::path(path).lexically_normal().parent_path();
  // These tests end the recursion: a bare relative name has an empty parent, and the root is its
  // own parent.
  if (!parent.empty() && parent.string() != path && parent != fs::path(path).root_path()) {
    KV_TRY(MakeDirs(parent.string(), mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved at once, since the stat below may overwrite errno and the message must give mkdir's
    // cause.
    const int err = errno;
    // Lost a race with another creator: a folder is all we wanted.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return failf("mkdir %s: %s", path, errnoText(err));
  }
  return {};
}

ProgramInstaller::ProgramInstaller(const config::Config& config, std::shared_ptr<logger::Logger> logger,
                                   std::shared_ptr<const VerifiedFiles> verified)
    : config_(config), logger_(std::move(logger)), verified_(std::move(verified)) {}

// Later steps read the copy made here, so a change to the bundle's file after this point does not
// reach them.
Result<FetchedFile> ProgramInstaller::stage(const ProgramFile& program, const std::string& path) const {
  const auto it = verified_->find(program.file);
  if (it == verified_->end()) return failf("%s is not a file the verified bundle lists", path);
  auto dir = utils::TempDir::Create(kFetchPrefix);
  if (!dir) return failWrap("failed to create temp directory", dir.error());
  // Only the last segment is kept, so a file listed as images/x needs no subfolder in the
  // temporary one.
  const std::string target = dir->path() + "/" + std::filesystem::path(program.file).filename().string();
  if (auto s = utils::CopyFileAtomic(path, target, 0700, it->second); !s) {
    return failf("%s changed after the bundle was verified, so it is not used: %s", path, s.error().message());
  }
  return FetchedFile{target, std::move(*dir)};
}

Result<FetchedFile> ProgramInstaller::Fetch(const ProgramFile& program, bool offline) const {
  const std::string key = getArchDir() + "/" + program.file;
  if (offline) {
    struct stat st;
    if (::stat(key.c_str(), &st) != 0) return failf("%s %s not found at %s", program.name, program.kind, key);
    KV_TRY(utils::RequireRegularFile(key));
    // With no list, or an empty one, there is nothing to compare with: the file is used where it
    // lies and the result holds no folder.
    if (verified_ && !verified_->empty()) return stage(program, key);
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
  const std::string url = MirrorURL(config_, archDir, program.file);
  logger_->Info(fmt::sprintf("Downloading %s binary from %s", program.label, url));
  // Refused without a digest: an unchecked download would run as root.
  KV_ASSIGN_OR_RETURN(const std::string digest, ExpectedDigest(config_, archDir + "/" + program.file));
  std::vector<downloader::Option> options{downloader::WithExpectedHash(digest)};
  if (!drawProgress) options.push_back(downloader::WithOutput(nullptr));
  if (!workDir.empty()) options.push_back(downloader::WithWorkDir(workDir));
  auto dl = downloader::NewDownloader(url, target, options);
  if (!dl) return failWrap("failed to create downloader", dl.error());
  if (auto s = (*dl)->Download(); !s) return failf("failed to download %s: %s", program.name, s.error().message());
  return {};
}

Status ProgramInstaller::Install(const ProgramFile& program, const std::string& dest, bool offline) const {
  // Kept in a local until the end: letting it go earlier could delete the file Place copies.
  KV_ASSIGN_OR_RETURN(const FetchedFile fetched, Fetch(program, offline));
  if (auto s = Place(fetched.path, dest); !s) {
    return failf("failed to copy %s binary: %s", program.name, s.error().message());
  }
  return {};
}

Status ProgramInstaller::Place(const std::string& source, const std::string& dest) const {
  const std::string dir = std::filesystem::path(dest).parent_path().string();
  KV_TRY(MakeDirs(dir, 0755));
  return utils::CopyFileAtomic(source, dest, 0755);
}

Status ProgramInstaller::Remove(const std::string& dest, const RemovalPolicy& may) const {
  if (!may(dest)) {
    logger_->Info("Leaving " + dest + ": not made by korvanta");
    return {};
  }
  // A missing file counts as removed, so a repeated uninstall succeeds. For a link, the link
  // itself goes and its target stays.
  if (::unlink(dest.c_str()) != 0 && errno != ENOENT) return failf("failed to remove %s: %s", dest, errnoText(errno));
  return {};
}

}  // namespace kv::core

#include "internal/service/recorder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "internal/pkg/utils/digest.hpp"
#include "internal/pkg/utils/files.hpp"
#include "kv_build_info.hpp"

namespace kv::service {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProfile = "/etc/profile";
constexpr const char* kProfileMarker = "DOCKER_HOME";

std::vector<std::string> topLevel(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps what is at path beside it: a copy of a file (mode kept), or the
// same link for a symbolic link.
Status keepOriginal(const std::string& path, const std::string& copy) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errnoError("stat " + path));
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(path, ec);
    if (ec) return failf("read link %s: %s", path, ec.message());
    ::unlink(copy.c_str());
    if (::symlink(target.c_str(), copy.c_str()) != 0) return std::unexpected(errnoError("keep " + path));
    return {};
  }
  if (!S_ISREG(st.st_mode)) return failf("%s is not a regular file", path);
  return utils::CopyFileAtomic(path, copy, st.st_mode & 07777);
}

}  // namespace

std::string NormalPath(const std::string& path) {
  fs::path p = fs::path(path).lexically_normal();
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  // The folders above it with their links followed: /bin/jq and /usr/bin/jq
  // are one file where /bin is a link, and must be one entry. The last
  // element is kept as it is, so a link is recorded as the link.
  if (p.has_parent_path() && p.parent_path() != p) {
    std::error_code ec;
    const fs::path parent = fs::weakly_canonical(p.parent_path(), ec);
    if (!ec) p = parent / p.filename();
  }
  return p.string();
}

bool ProfileHasBlock(const std::string& profile) { return profile.find(kProfileMarker) != std::string::npos; }

std::string DigestOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "";
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    return utils::Sha256Digest("symlink:" + fs::read_symlink(path, ec).string());
  }
  auto d = utils::Sha256File(path);
  return d ? *d : "";
}

namespace {

std::int64_t nanos(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// The stamp as the file is now, however recently it changed.
std::string currentStamp(const std::string& path, struct stat* seen = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  if (seen != nullptr) *seen = st;
  return fmt::format("{}:{}:{}:{}:{}", st.st_dev, st.st_ino, st.st_size, nanos(st.st_mtim), nanos(st.st_ctim));
}

}  // namespace

std::string StampOf(const std::string& path, std::chrono::system_clock::time_point now) {
  struct stat st {};
  std::string stamp = currentStamp(path, &st);
  // A write in the same tick of the file system's clock as the hash would
  // leave the times as they were: a file changed this recently gets none.
  const std::int64_t settled =
      std::chrono::duration_cast<std::chrono::nanoseconds>((now - kStampSettle).time_since_epoch()).count();
  if (stamp.empty() || nanos(st.st_mtim) >= settled || nanos(st.st_ctim) >= settled) return "";
  return stamp;
}

// A stamp is only ever recorded for a settled file, so any write since has
// moved its change time past the recorded one.
std::string KnownDigestOf(const std::string& path, const record::FileEntry* known) {
  if (known != nullptr && !known->sha256.empty() && !known->stamp.empty() && known->stamp == currentStamp(path)) {
    return known->sha256;
  }
  return DigestOf(path);
}

ChangeRecorder::ChangeRecorder(std::string path) : path_(std::move(path)) {}

Status ChangeRecorder::Open() {
  KV_ASSIGN_OR_RETURN(auto loaded, record::Load(path_));
  if (loaded) record_ = std::move(*loaded);
  return {};
}

void ChangeRecorder::claimFolder(const std::string& path, const std::string& role) {
  // Parents first, so that a folder the tool made with its parents is known
  // to have come with them.
  const fs::path p(NormalPath(path));
  if (p.has_parent_path() && p.parent_path() != p) claimFolder(p.parent_path().string(), "");
  if (p == p.root_path()) return;
  if (auto* known = record_.findFolder(p.string())) {
    if (known->role.empty()) known->role = role;
    return;
  }
  struct stat st {};
  const bool existed = ::stat(p.c_str(), &st) == 0;
  record_.folders.push_back({p.string(), existed,
                             existed && !role.empty() ? topLevel(p.string()) : std::vector<std::string>{}, role,
                             existed ? static_cast<unsigned>(st.st_mode & 07777) : 0u});
}

Status ChangeRecorder::claimFile(const std::string& raw) {
  const std::string path = NormalPath(raw);
  if (record_.findFile(path)) return {};
  record::FileEntry entry{path, Present(path), "", "", ""};
  if (entry.existedBefore) {
    entry.original = path + kOriginalSuffix;
    KV_TRY_WRAP(keepOriginal(path, entry.original), "failed to keep the original of " + path);
    entry.originalSha256 = DigestOf(entry.original);
  }
  record_.files.push_back(entry);
  return {};
}

Status ChangeRecorder::Claim(const Footprint& f) {
  for (const auto& [path, role] : f.folders) claimFolder(path, role);
  for (const auto& path : f.files) KV_TRY(claimFile(path));
  if (f.profile) {
    auto text = utils::ReadFile(kProfile);
    profileHadBlock_ = text && ProfileHasBlock(*text);
  }
  return save();
}

void ChangeRecorder::settleFile(const std::string& raw) {
  const std::string path = NormalPath(raw);
  auto* entry = record_.findFile(path);
  if (entry == nullptr) return;
  const std::string stamp = StampOf(path, std::chrono::system_clock::now());
  const std::string now = KnownDigestOf(path, entry);
  // A file that was there before is the tool's only once it is proven to
  // have been replaced: its kept original must be there and differ.
  const bool untouchedOriginal = entry->existedBefore && entry->sha256.empty() &&
                                 (entry->original.empty() || now == DigestOf(entry->original) ||
                                  DigestOf(entry->original).empty());
  const bool neverMade = !entry->existedBefore && now.empty();
  if (untouchedOriginal || neverMade) {
    if (!entry->original.empty()) ::unlink(entry->original.c_str());
    record_.files.erase(record_.files.begin() + (entry - record_.files.data()));
    return;
  }
  if (!now.empty()) {
    entry->sha256 = now;
    // Taken before the read and the same after it: the digest is of the
    // bytes the stamp stands for.
    entry->stamp = stamp == StampOf(path, std::chrono::system_clock::now()) ? stamp : "";
  }
}

Status ChangeRecorder::Settle(const Footprint& f) {
  for (const auto& path : f.files) settleFile(path);
  std::erase_if(record_.folders, [](const record::FolderEntry& e) { return !e.existedBefore && !Present(e.path); });
  if (f.profile && profileHadBlock_ && !*profileHadBlock_) {
    auto text = utils::ReadFile(kProfile);
    if (text && ProfileHasBlock(*text)) record_.profileBlock = true;
  }
  return save();
}

Status ChangeRecorder::SetPrograms(const std::vector<record::Program>& programs) {
  record_.programs = programs;
  return save();
}

Status ChangeRecorder::SetProgramVersion(const std::string& name, const std::string& version) {
  auto it = std::find_if(record_.programs.begin(), record_.programs.end(),
                         [&](const record::Program& p) { return p.name == name; });
  if (it == record_.programs.end()) {
    record_.programs.push_back({name, "", version});
  } else {
    if (it->version == version) return {};
    it->version = version;
  }
  return save();
}

Status ChangeRecorder::SetBundle(const std::string& bundle) {
  record_.bundle = bundle;
  return save();
}

Status ChangeRecorder::AddPackages(const std::vector<std::string>& packages) {
  for (const auto& p : packages)
    if (std::find(record_.packages.begin(), record_.packages.end(), p) == record_.packages.end())
      record_.packages.push_back(p);
  return save();
}

Status ChangeRecorder::SetUnits(const std::vector<std::string>& names) {
  record_.units.clear();
  for (const auto& name : names) {
    const bool written = std::any_of(record_.files.begin(), record_.files.end(), [&](const record::FileEntry& f) {
      return !f.sha256.empty() && fs::path(f.path).filename() == name + ".service";
    });
    if (written) record_.units.push_back(name);
  }
  return save();
}

Status ChangeRecorder::SetCronLine(const std::string& line) {
  record_.cronLine = line;
  return save();
}

Status ChangeRecorder::save() {
  record_.toolVersion = KV_VERSION;
  return record::Save(path_, record_);
}

}  // namespace kv::service

/*
 * Lists mount points by filtering /proc/self/mounts by path prefix, then unmounts them in that
 * order, going on past failures and reporting them together.
 */
#include "internal/pkg/utils/mounts.hpp"

#include <mntent.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace kv::utils {

Result<std::vector<std::string>> MountPointsUnder(const std::string& root) {
  // getmntent undoes the octal escapes of names with spaces and the like.
  FILE* table = ::setmntent("/proc/self/mounts", "r");
  if (table == nullptr) return std::unexpected(errnoError("open /proc/self/mounts"));
  std::vector<std::string> points;
  // The added slash keeps siblings out: for /srv/a the prefix is /srv/a/, so /srv/ab does not
  // match, while /srv/a itself matches by equality.
  const std::string prefix = root.ends_with('/') ? root : root + "/";
  while (const mntent* m = ::getmntent(table)) {
    const std::string dir = m->mnt_dir;
    if (dir == root || dir.starts_with(prefix)) points.push_back(dir);
  }
  ::endmntent(table);
  // Deepest first; a folder mounted twice appears once per mount.
  std::stable_sort(points.begin(), points.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // A mount inside another has the longer path, so sorting by length puts it before its parent,
  // which could not be unmounted while the inner one remains.
  return points;
}

Status UnmountUnder(const std::string& root, const std::function<void(const std::string&)>& note) {
  auto points = MountPointsUnder(root);
  if (!points) return std::unexpected(points.error());
  std::string failed;
  for (const std::string& point : *points) {
    if (::umount2(point.c_str(), UMOUNT_NOFOLLOW) == 0) continue;
    if (errno == EINVAL || errno == ENOENT) continue;  // already gone with a parent
    if (errno == EBUSY && ::umount2(point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) {
      note("Unmounted " + point + " lazily: it was still in use");
      continue;
    }
    // Noted rather than returned, so that the remaining mount points still get their turn.
    failed += (failed.empty() ? "" : "; ") + errnoError("unmount " + point).message();
  }
  if (!failed.empty()) return fail(failed);
  return {};
}

}  // namespace kv::utils

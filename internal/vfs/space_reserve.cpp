/*
 * Keeps one preallocated file per cache folder that gives its room back when the volume is nearly
 * full and is made again once free space is plentiful. For hands out the single instance of a
 * folder, and its constructor tries at once to make the file. ReleaseIfShort and RestoreIfRoomy
 * each hold the instance's mutex while checking free space and changing the file.
 */
#include "vfs/space_reserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "base/files.h"

namespace halvora::vfs {

SpaceReserve& SpaceReserve::For(const std::string& cacheDir) {
  static std::mutex mu;
  // Never freed, so every returned reference stays valid until the process exits.
  static auto* all = new std::map<std::string, std::unique_ptr<SpaceReserve>>();
  std::lock_guard l(mu);
  auto& r = (*all)[cacheDir];
  if (!r) r.reset(new SpaceReserve(cacheDir));
  return *r;
}

SpaceReserve::SpaceReserve(std::string cacheDir)
    : dir_(std::move(cacheDir)), path_(dir_.empty() ? std::string() : base::JoinPath(dir_, ".space-reserve")) {
  RestoreIfRoomy();
}

int64_t SpaceReserve::FreeBytes() const {
  struct statvfs v {};
  // -1 means unknown: ReleaseIfShort then keeps the file, and RestoreIfRoomy makes nothing.
  if (::statvfs(dir_.c_str(), &v) != 0) return -1;
  return static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize);
}

void SpaceReserve::MakeLocked() {
  struct stat st {};
  // Any existing entry, even a link, counts as the reserve and is left alone.
  if (::lstat(path_.c_str(), &st) == 0) return;
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  bool ok = ::posix_fallocate(fd, 0, kSize) == 0;
  ::close(fd);
  // A failed allocation is removed so no short file later passes the lstat check as the reserve.
  if (!ok) ::unlink(path_.c_str());
}

void SpaceReserve::ReleaseIfShort() {
  if (path_.empty()) return;
  std::lock_guard l(mu_);
  int64_t free = FreeBytes();
  // For example, 512 KiB free is below 1 MiB, so the file goes.
  if (free >= 0 && free < kReleaseBelow) ::unlink(path_.c_str());
}

void SpaceReserve::RestoreIfRoomy() {
  if (path_.empty()) return;
  std::lock_guard l(mu_);
  if (FreeBytes() > kRestoreAbove) MakeLocked();
}

}  // namespace halvora::vfs

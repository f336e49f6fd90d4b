/*
 * Compares stat device numbers to tell whether the simulated cloud's folder sits on the same
 * device as any of the local folders. WhyMovesFreeNothing returns the fixed message on a match,
 * and only for the provider named "simulated". RoomBeside reports the cloud disk's free space
 * through statvfs only when no local folder matches.
 */
#include "gdrive/same_disk.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace halvora::gdrive {

std::string WhyMovesFreeNothing(const std::string& providerName, const std::string& cloudDir,
                                const std::vector<std::string>& localDirs) {
  // Any other provider name returns "" before anything is stat'ed.
  if (providerName != "simulated") return "";
  struct stat cloud {};
  // An empty or unreadable cloud folder matches nothing, so moves count as freeing space.
  if (cloudDir.empty() || ::stat(cloudDir.c_str(), &cloud) != 0) return "";
  for (const std::string& dir : localDirs) {
    struct stat local {};
    // Empty or unreadable local folders are skipped, so one match among the rest is enough.
    if (!dir.empty() && ::stat(dir.c_str(), &local) == 0 && local.st_dev == cloud.st_dev) return kMovesFreeNothing;
  }
  return "";
}

std::optional<int64_t> RoomBeside(const std::string& cloudDir, const std::vector<std::string>& localDirs) {
  struct stat cloud {};
  // Same device test as above, but a match or an unreadable folder both give nullopt instead of a
  // number.
  if (cloudDir.empty() || ::stat(cloudDir.c_str(), &cloud) != 0) return std::nullopt;
  for (const std::string& dir : localDirs) {
    struct stat local {};
    if (!dir.empty() && ::stat(dir.c_str(), &local) == 0 && local.st_dev == cloud.st_dev) return std::nullopt;
  }
  struct statvfs vfs {};
  if (::statvfs(cloudDir.c_str(), &vfs) != 0) return std::nullopt;
  // Both factors are widened to int64_t before multiplying. Example: 1,000,000 available blocks of
  // 4096 bytes give 4,096,000,000.
  return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

}  // namespace halvora::gdrive

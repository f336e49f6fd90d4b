/*
 * Stats path for its device number, then writes kib as decimal text into sysfs's
 * "major:minor/read_ahead_kb" entry for that device.
 */
#include "read_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace halvora::nfsmount {

bool RaiseReadAhead(const std::string& path, unsigned kib, const std::string& sysfs) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // A FUSE mount's backing device is named by its anonymous device number.
  std::string entry = sysfs + "/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) +
                      "/read_ahead_kb";
  // Without O_CREAT, a missing entry fails here instead of being created.
  int fd = ::open(entry.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::string value = std::to_string(kib);
  // A short write counts as failure; kib 1024 writes the four bytes "1024", with no newline.
  bool ok = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  ::close(fd);
  return ok;
}

}  // namespace halvora::nfsmount

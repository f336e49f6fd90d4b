/*
 * Finds the label of the file system behind "/" by taking the device that holds "/", then scanning
 * a folder of label links for the one whose target is that device and unescaping its name.
 * LabelOfDevice takes the folder as an argument, so it can scan any directory.
 */
#include "macos/root_label.h"

#include <dirent.h>
#include <sys/stat.h>

namespace halvora::macos {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string UnescapeUdevName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    // Both hex digits must exist, so a short tail such as "tail\x2" is copied as written.
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x') {
      const int hi = HexDigit(name[i + 2]), lo = HexDigit(name[i + 3]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Together with the loop's ++i this skips all four characters, so the decoded byte is
        // never read again: "\x5Cx20" gives "\x20".
        i += 3;
        continue;
      }
    }
    out += name[i];
  }
  return out;
}

std::optional<std::string> LabelOfDevice(const std::string& by_label_dir, dev_t dev) {
  // A regular file's st_rdev is 0, so only a real device can match.
  if (dev == 0) return std::nullopt;
  DIR* d = ::opendir(by_label_dir.c_str());
  if (!d) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // stat follows the link, so a broken link fails here and is skipped.
    if (::stat((by_label_dir + "/" + name).c_str(), &st) != 0) continue;
    if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) continue;
    if (st.st_rdev == dev) {
      found = UnescapeUdevName(name);
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::optional<std::string> RootFileSystemLabel() {
  struct stat root {};
  if (::stat("/", &root) != 0) return std::nullopt;
  // st_dev of "/" is the device that holds the root; it is compared with each link target's
  // st_rdev.
  return LabelOfDevice("/dev/disk/by-label", root.st_dev);
}

}  // namespace halvora::macos

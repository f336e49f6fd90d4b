// The junk-name tests. They run on every path the NFS adapter sees, so they
// work on string views and allocate only for the companion path.
#include "vfs/junk.h"

#include <array>

#include "base/files.h"

namespace halvora::vfs {
namespace {

constexpr std::array<std::string_view, 7> kJunkNames = {
    ".DS_Store", ".Spotlight-V100", ".fseventsd", ".Trashes", ".TemporaryItems", ".VolumeIcon.icns",
    ".metadata_never_index",
};

// Everything inside these is Finder's or Spotlight's, however deep.
constexpr std::array<std::string_view, 4> kJunkDirs = {".Spotlight-V100", ".fseventsd", ".Trashes",
                                                       ".TemporaryItems"};

bool IsJunkDirName(std::string_view name) {
  for (auto d : kJunkDirs) {
    if (name == d) return true;
  }
  return false;
}

// The last element, as a slash-separated path's base name ("/" for the root).
std::string_view LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool isJunkName(std::string_view name) {
  for (auto j : kJunkNames) {
    if (name == j) return true;
  }
  return name.size() > 1 && name.starts_with(kAppleDoublePrefix);
}

bool IsMacOSJunk(std::string_view path) {
  if (path.empty() || path == "/") return false;
  if (isJunkName(LastElement(path))) return true;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (IsJunkDirName(path.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

bool isJunkDir(std::string_view path) { return IsJunkDirName(LastElement(path)); }

std::string sidecar(std::string_view path) {
  std::string_view name = LastElement(path);
  std::string dir = base::CleanPath(std::string(path) + "/..");
  return base::JoinPath(dir, std::string(kAppleDoublePrefix) + std::string(name));
}

}  // namespace halvora::vfs

// The newest downloaded OAuth client file; see client_file_search.h.
#include "server/google/client_file_search.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "devclean/home.h"

namespace halvora::server {
namespace {

// Gives the full paths of the entries in dir whose names match pattern, sorted; a folder that
// cannot be opened gives an empty list, not an error.
std::vector<std::string> Matches(const std::string& dir, const char* pattern) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    // With FNM_PERIOD a leading dot only matches a literal dot in the pattern, so ".", ".." and
    // hidden names never match these patterns.
    if (::fnmatch(pattern, e->d_name, FNM_PERIOD) == 0) out.push_back(dir + "/" + e->d_name);
  }
  ::closedir(d);
  // readdir order is unspecified; sorting fixes which of two equally old files is met first.
  std::sort(out.begin(), out.end());
  return out;
}

// Seconds decide first, then nanoseconds; equal stamps count as not newer.
bool Newer(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

std::optional<std::string> FindClientFile(const std::string& home) {
  struct Place {
    const char* folder;  // as user-dirs.dirs names it
    const char* pattern;
  };
  static constexpr Place kPlaces[] = {
      {"DOWNLOAD", "client_secret_*.json"},
      {"DOWNLOAD", "credentials.json"},
      {"DESKTOP", "client_secret_*.json"},
      {"DESKTOP", "credentials.json"},
  };
  std::optional<std::string> best;
  timespec bestTime{};
  for (const Place& p : kPlaces) {
    const std::string folder = devclean::UserFolderOf(home, p.folder);
    if (folder.empty()) continue;
    for (const std::string& path : Matches(folder, p.pattern)) {
      struct stat st {};
      // A folder or device that happens to carry the name is no client file.
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // Because Newer is strict, a later match with the same mtime never replaces best; for
      // example, a Desktop file stamped exactly like the Downloads one loses.
      if (!best || Newer(st.st_mtim, bestTime)) {
        best = path;
        bestTime = st.st_mtim;
      }
    }
  }
  return best;
}

}  // namespace halvora::server

// Open files from the links in /proc/*/fd.
#include "macos/open_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace halvora::macos {
namespace {

// A decimal process id, or 0 for any other /proc entry.
int ParsePid(const char* name) {
  long v = 0;
  for (const char* c = name; *c; ++c) {
    if (*c < '0' || *c > '9') return 0;
    v = v * 10 + (*c - '0');
    if (v > 1 << 30) return 0;
  }
  return static_cast<int>(v);
}

// Whether any descriptor of the process is a link to path. Reading the
// links never calls into the file system they point at, so a lookup for a
// file of our own mounted drive cannot wait on our own server.
bool HoldsOpen(int pid, const std::string& path, const std::stop_token& stop) {
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  int dfd = ::open(fdDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return false;
  }
  std::array<char, PATH_MAX> buf;
  bool found = false;
  size_t seen = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if ((++seen & 255) == 0 && stop.stop_requested()) break;
    ssize_t n = ::readlinkat(dfd, e->d_name, buf.data(), buf.size());
    if (n > 0 && static_cast<size_t>(n) == path.size() && std::memcmp(buf.data(), path.data(), path.size()) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

std::vector<int> ProcessesUsingPath(const std::string& path, std::stop_token stop) {
  std::vector<int> out;
  if (path.empty()) return out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (struct dirent* e = ::readdir(proc)) {
    if (stop.stop_requested() || out.size() >= kMaxPathHolders) break;
    int pid = ParsePid(e->d_name);
    if (pid > 0 && HoldsOpen(pid, path, stop)) out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

}  // namespace halvora::macos

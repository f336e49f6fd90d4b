// Open files from the links in /proc/*/fd.
#include "macos/open_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <string_view>

#include "macos/own_use.h"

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

// Calls seen with every path a process uses: its descriptors, its working
// folder, its program and the files it maps. As above, only links and the
// kernel's own text are read, never the files themselves. Of this process
// itself (self) only the regular files it holds open count.
void PathsOfProcess(int pid, bool self, const std::function<void(std::string_view)>& seen,
                    const std::stop_token& stop) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::array<char, PATH_MAX> buf;
  for (const char* link : {"/cwd", "/exe"}) {
    ssize_t n = self ? 0 : ::readlink((base + link).c_str(), buf.data(), buf.size());
    if (n > 0) seen(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  int dfd = ::open((base + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    if (DIR* d = ::fdopendir(dfd)) {
      size_t count = 0;
      while (struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if ((++count & 255) == 0 && stop.stop_requested()) break;
        ssize_t n = ::readlinkat(dfd, e->d_name, buf.data(), buf.size());
        if (n <= 0 || (self && !OwnDescriptorIsUse(dfd, e->d_name))) continue;
        seen(std::string_view(buf.data(), static_cast<size_t>(n)));
      }
      ::closedir(d);
    } else {
      ::close(dfd);
    }
  }
  if (self) return;
  std::ifstream maps(base + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    size_t slash = line.find(" /");
    if (slash != std::string::npos) seen(std::string_view(line).substr(slash + 1));
  }
}

// Every path in use by a process that lies below dir; of this one, only the
// regular files it holds open.
void PathsUnder(const std::string& dir, const std::stop_token& stop, const std::function<void(std::string_view)>& below) {
  if (dir.empty() || dir.front() != '/') return;
  const std::string prefix = dir.back() == '/' ? dir : dir + "/";
  const int self = static_cast<int>(::getpid());
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  while (struct dirent* e = ::readdir(proc)) {
    if (stop.stop_requested()) break;
    int pid = ParsePid(e->d_name);
    if (pid <= 0) continue;
    PathsOfProcess(pid, pid == self, [&](std::string_view p) {
      if (p.size() > prefix.size() && p.starts_with(prefix)) below(p.substr(prefix.size()));
    }, stop);
  }
  ::closedir(proc);
}

}  // namespace

std::set<std::string> EntriesInUse(const std::string& dir, std::stop_token stop) {
  std::set<std::string> out;
  PathsUnder(dir, stop, [&](std::string_view rest) { out.emplace(rest.substr(0, rest.find('/'))); });
  return out;
}

std::set<std::string> FilesInUseUnder(const std::string& dir, std::stop_token stop) {
  std::set<std::string> out;
  if (dir.empty()) return out;
  const std::string prefix = dir.back() == '/' ? dir : dir + "/";
  PathsUnder(dir, stop, [&](std::string_view rest) {
    // A deleted file's link reads "<path> (deleted)"; it is not below dir any more.
    if (!rest.ends_with(" (deleted)")) out.insert(prefix + std::string(rest));
  });
  return out;
}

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

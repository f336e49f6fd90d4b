// The paths and files the running processes use, from /proc: the links
// exe, cwd and fd/N, the fdinfo records (inode and mount id of each open
// file) and the maps. Only links and the kernel's own text are read, never
// the files they name, so a file of our own mounted drive costs no call
// into the drive's server.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "base/files.h"
#include "macos/own_use.h"
#include "macos/processes.h"

namespace halvora::macos {
namespace {

constexpr std::string_view kDeleted = " (deleted)";

// Mount ids are unique across the machine, so this process's table names
// the device of every mount it can see; a mount it cannot see holds none of
// the paths it could remove.
std::map<long, uint64_t> MountDevices() {
  std::map<long, uint64_t> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    long id = 0, parent = 0;
    std::string mm;
    if (!(f >> id >> parent >> mm)) continue;
    unsigned maj = 0, min = 0;
    if (std::sscanf(mm.c_str(), "%u:%u", &maj, &min) == 2) out[id] = ::makedev(maj, min);
  }
  return out;
}

std::string ReadLinkAt(int dfd, const char* name) {
  std::array<char, PATH_MAX> buf;
  ssize_t n = ::readlinkat(dfd, name, buf.data(), buf.size());
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

// The inode and mount id of descriptor fd of the process, from its fdinfo.
bool FdFile(int infoDir, const char* fd, long* mnt, uint64_t* ino) {
  int f = ::openat(infoDir, fd, O_RDONLY | O_CLOEXEC);
  if (f < 0) return false;
  std::array<char, 512> buf;
  ssize_t n = ::read(f, buf.data(), buf.size() - 1);
  ::close(f);
  if (n <= 0) return false;
  buf[static_cast<size_t>(n)] = '\0';
  const char* m = std::strstr(buf.data(), "mnt_id:");
  const char* i = std::strstr(buf.data(), "ino:");
  if (!m || !i) return false;
  *mnt = std::strtol(m + 7, nullptr, 10);
  *ino = std::strtoull(i + 4, nullptr, 10);
  return true;
}

// Of this process itself (self) only the regular files it holds open count.
void ReadDescriptors(const std::string& base, bool self, const std::map<long, uint64_t>& devices, ProcessUse& p,
                     std::set<std::pair<uint64_t, uint64_t>>& held, const std::stop_token& stop) {
  int dfd = ::open((base + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  int info = ::open((base + "/fdinfo").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    if (info >= 0) ::close(info);
    return;
  }
  size_t count = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if ((++count & 255) == 0 && stop.stop_requested()) break;
    std::string target = ReadLinkAt(dfd, e->d_name);
    // Sockets, pipes and the kernel's anonymous files hold no disk space.
    if (target.empty() || target.front() != '/') continue;
    if (self && !OwnDescriptorIsUse(dfd, e->d_name)) continue;
    long mnt = 0;
    uint64_t ino = 0;
    if (info >= 0 && FdFile(info, e->d_name, &mnt, &ino)) {
      if (auto dev = devices.find(mnt); dev != devices.end()) held.emplace(dev->second, ino);
    }
    p.paths.push_back(std::move(target));
  }
  ::closedir(d);
  if (info >= 0) ::close(info);
}

void ReadMaps(const std::string& base, ProcessUse& p, std::set<std::pair<uint64_t, uint64_t>>& held) {
  std::ifstream maps(base + "/maps");
  std::set<std::string> seen;
  std::string line;
  while (std::getline(maps, line)) {
    // address perms offset major:minor inode path
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    int used = 0;
    if (std::sscanf(line.c_str(), "%*s %*s %*s %x:%x %llu%n", &maj, &min, &ino, &used) != 3 || ino == 0) continue;
    held.emplace(::makedev(maj, min), ino);
    size_t slash = line.find('/', static_cast<size_t>(used));
    if (slash != std::string::npos && seen.insert(line.substr(slash)).second) p.paths.push_back(line.substr(slash));
  }
}

bool Below(std::string_view p, const std::string& dir) {
  if (p.ends_with(kDeleted)) return false;  // no longer there, so not in dir
  return p == dir || (p.size() > dir.size() && p.starts_with(dir) && p[dir.size()] == '/');
}

}  // namespace

FilesInUse ReadFilesInUse(std::stop_token stop) {
  FilesInUse out;
  const auto devices = MountDevices();
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (struct dirent* e = ::readdir(proc)) {
    if (stop.stop_requested()) break;
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string base = std::string("/proc/") + e->d_name;
    ProcessUse p;
    p.pid = static_cast<pid_t>(pid);
    const bool own = pid == self;
    for (const char* link : {"exe", "cwd"}) {
      if (own) break;
      // Unreadable for another user's process (and for a kernel thread's
      // program): what cannot be seen is passed over.
      if (std::string t = ReadLinkAt(AT_FDCWD, (base + "/" + link).c_str()); !t.empty()) p.paths.push_back(t);
    }
    ReadDescriptors(base, own, devices, p, out.held, stop);
    if (!own) ReadMaps(base, p, out.held);
    if (p.paths.empty()) continue;
    if (auto comm = base::ReadFile(base + "/comm")) {
      p.name = *comm;
      while (!p.name.empty() && p.name.back() == '\n') p.name.pop_back();
    }
    out.processes.push_back(std::move(p));
  }
  ::closedir(proc);
  return out;
}

const ProcessUse* FilesInUse::UserOf(const std::string& raw) const {
  if (raw.empty() || raw.front() != '/') return nullptr;
  // The kernel names paths by their real folders; a home reached through a
  // link is looked for under both names.
  std::vector<std::string> names{base::CleanPath(raw)};
  std::array<char, PATH_MAX> real;
  if (::realpath(raw.c_str(), real.data()) && names.front() != real.data()) names.emplace_back(real.data());
  for (const ProcessUse& p : processes) {
    for (const std::string& path : p.paths) {
      for (const std::string& n : names)
        if (Below(path, n)) return &p;
    }
  }
  return nullptr;
}

}  // namespace halvora::macos

// One pass over /proc gives each process's parent, session and state; the
// command's processes are then found in that table without racing the
// kernel's listing twice.
#include "cmdrun/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string_view>
#include <unordered_map>

namespace halvora::cmdrun::detail {
namespace {

struct Entry {
  pid_t pid = 0, ppid = 0, sid = 0;
  bool alive = false;  // neither a zombie nor dead
};

// Reads at most cap bytes of a /proc file; empty when it cannot be read
// (the process ended, or it is another user's).
std::string ReadProcFile(const char* path, size_t cap) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[8192];
  while (out.size() < cap) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::vector<Entry> ProcessTable() {
  std::vector<Entry> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end || pid <= 0) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const std::string stat = ReadProcFile(path, 4096);
    // The name in parentheses may hold anything, a ')' too.
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4) continue;
    out.push_back(
        {static_cast<pid_t>(pid), static_cast<pid_t>(ppid), static_cast<pid_t>(session), state != 'Z' && state != 'X'});
  }
  ::closedir(d);
  return out;
}

bool CarriesToken(pid_t pid, const std::string& token) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
  const std::string env = ReadProcFile(path, size_t{1} << 20);
  const std::string want = std::string(kCommandTokenVar) + "=" + token;
  for (size_t at = 0; at < env.size();) {
    size_t nul = env.find('\0', at);
    if (nul == std::string::npos) nul = env.size();
    if (std::string_view(env).substr(at, nul - at) == want) return true;
    at = nul + 1;
  }
  return false;
}

// Every process below the roots, the roots included.
std::set<pid_t> Below(const std::vector<Entry>& table, std::set<pid_t> roots) {
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  for (const Entry& e : table) children[e.ppid].push_back(e.pid);
  std::vector<pid_t> todo(roots.begin(), roots.end());
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p])
      if (roots.insert(c).second) todo.push_back(c);
  }
  return roots;
}

}  // namespace

std::string NewCommandToken() {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t salt = std::random_device{}() ^ (uint64_t{std::random_device{}()} << 32);
  return std::to_string(::getpid()) + "-" + std::to_string(salt) + "-" + std::to_string(++counter);
}

std::vector<pid_t> CommandProcesses(pid_t leader, const std::string& token) {
  const std::vector<Entry> table = ProcessTable();
  const pid_t self = ::getpid();
  std::set<pid_t> roots = {leader};
  for (const Entry& e : table)
    if (e.sid == leader) roots.insert(e.pid);
  if (!token.empty()) {
    // A subreaper gets every orphan of its commands back, so only its own
    // descendants need a look; otherwise an orphan went to init, and any
    // process readable here may be one.
    int subreaper = 0;
    (void)::prctl(PR_GET_CHILD_SUBREAPER, &subreaper);
    std::set<pid_t> candidates;
    if (subreaper) {
      candidates = Below(table, {self});
    } else {
      for (const Entry& e : table) candidates.insert(e.pid);
    }
    for (pid_t p : candidates) {
      if (p != self && CarriesToken(p, token)) roots.insert(p);
    }
  }
  const std::set<pid_t> all = Below(table, std::move(roots));
  std::vector<pid_t> out;
  for (const Entry& e : table)
    if (e.alive && e.pid != self && all.count(e.pid)) out.push_back(e.pid);
  return out;
}

std::vector<pid_t> OwnChildren() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  for (const Entry& e : ProcessTable())
    if (e.ppid == self) out.push_back(e.pid);
  return out;
}

}  // namespace halvora::cmdrun::detail

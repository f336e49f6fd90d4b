/*
 * Finds which process listens on a TCP port. It reads the IPv4 and IPv6 socket tables under
 * proc_dir, collects the inodes of listening rows on that port, and then searches every process's
 * fd links for a matching "socket:[inode]". The owner's command line is split on NULs into argv,
 * and its program name comes from argv[0] or else comm; FlagValue reads flags from such an argv. A
 * failed read yields empty data, not an error, so the result falls back to pid 0 or an empty argv.
 */
#include "macos/port_listener.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "macos/socket_owner.h"

namespace halvora::macos {
namespace {

// The state column is compared as hex text; the tests call 0A the listening state.
constexpr std::string_view kListenState = "0A";

// Reads the whole file; one that cannot be opened gives an empty string, which callers treat as no
// rows or no arguments.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  if (!f) return {};
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Arguments in cmdline are NUL-separated. "a\0b\0" gives {"a","b"}, and a last piece without a
// trailing NUL is still kept, so "a\0b" gives the same.
std::vector<std::string> ReadArgv(const std::string& path) {
  std::string raw = Slurp(path);
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\0') continue;
    out.push_back(raw.substr(start, i - start));
    start = i + 1;
  }
  if (start < raw.size()) out.push_back(raw.substr(start));
  return out;
}

bool IsNumber(const char* s) {
  // An empty name is not a number, and neither is any with a non-digit, so "." and ".." and
  // non-process entries are skipped.
  if (*s == '\0') return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// The pid whose descriptors include one of `inodes`; 0 when none is
// readable (another user's process, unless we are root).
pid_t OwnerOf(const std::vector<unsigned long>& inodes, const std::string& proc_dir) {
  DIR* procs = ::opendir(proc_dir.c_str());
  if (procs == nullptr) return 0;
  pid_t found = 0;
  while (found == 0) {
    dirent* p = ::readdir(procs);
    if (p == nullptr) break;
    if (!IsNumber(p->d_name)) continue;
    std::string fd_dir = proc_dir + "/" + p->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    // An fd folder that cannot be opened, such as another user's process, is passed over without
    // ending the scan.
    if (fds == nullptr) continue;
    while (dirent* f = ::readdir(fds)) {
      if (!IsNumber(f->d_name)) continue;
      char target[64];
      // One byte is held back for the terminator written below.
      ssize_t n = ::readlinkat(::dirfd(fds), f->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      std::string_view t(target, static_cast<size_t>(n));
      if (!t.starts_with("socket:[")) continue;
      // The inode digits start after the 8 characters of "socket:["; strtoul stops at the closing
      // ']'.
      unsigned long ino = std::strtoul(target + 8, nullptr, 10);
      for (unsigned long want : inodes) {
        if (ino == want) found = static_cast<pid_t>(std::atoi(p->d_name));
      }
      if (found != 0) break;
    }
    ::closedir(fds);
  }
  ::closedir(procs);
  return found;
}

}  // namespace

std::vector<unsigned long> ListeningInodes(std::string_view table, int port) {
  std::vector<unsigned long> out;
  // Field 1 is the local "ADDR:PORT" with the port in hex after the last colon, field 3 the state
  // and field 9 the inode. For example, "0100007F:1F93" in state 0A matches port 8083, since
  // 0x1F93 is 8083.
  ForEachSocketRow(table, 10, [&](const std::vector<std::string>& f) {
    size_t colon = f[1].rfind(':');
    if (f[3] == kListenState && colon != std::string::npos &&
        std::strtol(f[1].c_str() + colon + 1, nullptr, 16) == port)
      out.push_back(std::strtoul(f[9].c_str(), nullptr, 10));
    return true;
  });
  return out;
}

std::optional<PortListener> FindPortListener(int port, const std::string& proc_dir) {
  std::vector<unsigned long> inodes;
  // Both address families are read, so a port bound on IPv4 and IPv6 gives several inodes, and any
  // one of them identifies the owner.
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    auto found = ListeningInodes(Slurp(proc_dir + table), port);
    inodes.insert(inodes.end(), found.begin(), found.end());
  }
  // No listening row gives nothing. A row whose process cannot be found still gives a listener,
  // with pid 0.
  if (inodes.empty()) return std::nullopt;
  PortListener l;
  l.pid = OwnerOf(inodes, proc_dir);
  if (l.pid != 0) {
    l.argv = ReadArgv(proc_dir + "/" + std::to_string(l.pid) + "/cmdline");
    // rfind plus one is 0 when there is no slash, so "/x/halvora" gives "halvora" and "halvora"
    // stays whole.
    if (!l.argv.empty()) l.program = l.argv[0].substr(l.argv[0].rfind('/') + 1);
    // Falls back to comm when argv is empty or argv[0] ends in '/'. comm ends in a newline, which
    // is stripped.
    if (l.program.empty()) {
      l.program = Slurp(proc_dir + "/" + std::to_string(l.pid) + "/comm");
      while (!l.program.empty() && l.program.back() == '\n') l.program.pop_back();
    }
  }
  return l;
}

std::string FlagValue(const std::vector<std::string>& argv, const std::string& name) {
  // Starts at 1 to skip the program. Words without a dash are passed over. "-cache X" gives "X",
  // "--cache=/c" gives "/c", and a trailing "-cache" with no word after it gives empty.
  for (size_t i = 1; i < argv.size(); ++i) {
    std::string a = argv[i];
    if (a.starts_with("--")) a.erase(0, 2);
    else if (a.starts_with("-")) a.erase(0, 1);
    else continue;
    if (a == name && i + 1 < argv.size()) return argv[i + 1];
    if (a.starts_with(name + "=")) return a.substr(name.size() + 1);
  }
  return {};
}

}  // namespace halvora::macos

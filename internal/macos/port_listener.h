// Who holds a TCP port. When the dashboard's port is taken the daemon cannot
// serve, and "cannot bind" alone leaves the user guessing which program to
// stop; the socket tables in /proc/net and the processes' descriptors say.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvora::macos {

struct PortListener {
  pid_t pid = 0;                  // 0 when the socket was found but not its process
  std::string program;            // last path component of argv[0]
  std::vector<std::string> argv;  // empty when unreadable
};

// The socket inodes listening on `port` in a table in the format of
// /proc/net/tcp or /proc/net/tcp6.
std::vector<unsigned long> ListeningInodes(std::string_view table, int port);

// The process listening on `port` on any local address, looked up in
// proc_dir ("/proc" in production). Nothing when no socket listens there.
std::optional<PortListener> FindPortListener(int port, const std::string& proc_dir = "/proc");

// The value of a Go-style flag ("-cache X", "--cache=X") in argv; empty
// when absent.
std::string FlagValue(const std::vector<std::string>& argv, const std::string& name);

}  // namespace halvora::macos

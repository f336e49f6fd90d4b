// The command line of halvora-mount, which stands in for the platform's NFS
// mount command and so takes the same shape:
//
//   halvora-mount [-o opt[,opt...]]... <host>:<export> <mount path>
//
// Options the mount manager passes ("port=", "mountport=", "vers=3", "tcp",
// "hard", ...) are accepted; those that only tune a kernel NFS client are
// accepted and ignored so the caller never has to know which ones we honour.
// The server is always reached on the loopback address: the drive's server
// listens there only, and the host part of the source is just a label.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace halvora::nfsmount {

struct MountArgs {
  std::string source;      // "Halvora:/Halvora", shown in the mount table
  std::string export_path; // the part after the colon, asked of the server
  std::string mount_path;  // absolute, as given
  int port = 2049;         // NFS program port
  int mount_port = 0;      // MOUNT program port; 0 means the NFS port
  bool read_only = false;
  bool foreground = false; // "-f": do not detach (debugging)
  // Where the server writes its port ("portfile="), so the drive follows a
  // server that comes back on another port. Empty: the port above only.
  std::string port_file;
  // How long the server may stay unreachable before the drive is detached.
  // Meanwhile every call waits for it, as on a hard NFS mount: a daemon
  // restarting (after a crash, or for an upgrade) is ridden out.
  std::chrono::milliseconds server_grace{std::chrono::minutes(10)};
  // Connections to the server, one per request being worked on at once.
  int connections = 4;
  std::vector<std::string> ignored;  // options accepted without effect
};

// Parses argv[1..]. The error message is meant for standard error.
base::Result<MountArgs> ParseMountArgs(const std::vector<std::string>& args);

std::string Usage();

}  // namespace halvora::nfsmount

// The machine as this program reaches it: the home folder, commands and
// their tools, processes (what they run, the files they hold open, ending
// them), who owns a loopback client's socket, disk usage, the mount table,
// the clock and the one write that can fill a disk (a drive file's bytes).
// Everything is kept replaceable so that tests run against a scratch home
// folder, a recording command runner, fake tools and a fake machine
// (testing/fake_platform.h) instead of the user's own, and can make the
// machine fail in ways a real one rarely does on demand (a full disk).
// Production code never replaces anything; every operation reads the
// current set when it runs, or when its owner is built.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmdrun/runner.h"
#include "macos/disk_usage.h"
#include "macos/mount_table.h"
#include "macos/processes.h"
#include "macos/socket_owner.h"

namespace halvora::macos {

struct Platform {
  // The user's home folder; empty when unknown.
  std::function<std::string()> home_dir;
  // Runs launchctl and starts the opener.
  std::shared_ptr<cmdrun::Runner> runner;
  // Resolves a tool name ("launchctl", "xdg-open") to the program to run.
  std::function<base::Result<std::string>(const std::string&)> find_tool;
  // Whether a file is a cloud placeholder whose contents are not on this
  // machine. Linux file systems have no such mark, so the real test says no.
  std::function<bool(const struct stat&)> is_dataless;

  // The ids of the processes holding path open (ProcessesUsingPath).
  std::function<std::vector<int>(const std::string& path, std::stop_token stop)> processes_using_path;
  // The executable path of a process (ProcessPath).
  std::function<std::string(pid_t pid)> process_path;
  // This user's live processes running a program (ProcessesNamed).
  std::function<std::vector<ProcessInfo>(const std::string& program)> processes_named;
  // Ends processes and waits for them until the deadline (EndProcesses).
  std::function<int(const std::vector<pid_t>& pids, std::chrono::steady_clock::time_point deadline)> end_processes;
  // How full the volume under a path is (GetDiskUsage).
  std::function<DiskUsageInfo(const std::string& path)> disk_usage;
  // This process's mount table (ReadMountTable).
  std::function<base::Result<std::vector<MountEntry>>()> mount_table;
  // The user holding a loopback client's socket (ClientSocketOwner).
  std::function<std::optional<uint32_t>(const PeerInfo& peer)> socket_uid;
  // The wall clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // Writes a drive file's bytes: pwrite(2)'s contract, errno included.
  std::function<ssize_t(int fd, const void* buf, size_t count, off_t offset)> pwrite;
};

// Replaces the facilities for the whole process. Members left empty keep the
// real ones: base::HomeDir, cmdrun::DefaultRunner, the tool table looked up
// on the search path, "never dataless", /proc, the kernel's socket table,
// statvfs, the system clock and ::pwrite.
void SetPlatform(Platform p);
void ResetPlatform();

// The facilities in force, every member filled.
std::shared_ptr<const Platform> CurrentPlatform();

// A set with its empty members filled with the real ones, for an owner that
// is handed its own (a drive under test on a fake machine).
std::shared_ptr<const Platform> FilledPlatform(Platform p);

// True when the file, described by its own (not followed) information, is a
// placeholder whose contents live only in a cloud. Scans skip such files so
// that measuring them never downloads them.
bool IsDataless(const struct stat& st);

}  // namespace halvora::macos

// The process-wide set of replaceable facilities behind platform.h.
#include "macos/platform.h"

#include <unistd.h>

#include <mutex>

#include "base/files.h"
#include "macos/open_files.h"
#include "macos/process_path.h"

namespace halvora::macos {
namespace {

// Guards only the swap and the copy of the current pointer; callers get their own shared_ptr and
// use its members without the lock, so a set replaced meanwhile stays alive for whoever still
// holds it.
std::mutex g_mu;

// A function-local static, so the real set is built on first use and not during static
// initialisation; FilledPlatform({}) gives every member its real facility.
std::shared_ptr<const Platform>& Current() {
  static std::shared_ptr<const Platform> cur = FilledPlatform({});
  return cur;
}

}  // namespace

// Each member the caller left empty gets its real facility, and each one the caller set is kept.
// For example, a set giving only disk_usage comes back with that disk_usage plus the real
// process_path, clock and pwrite. The result is shared and const, so owners handed it can share it
// without copying.
std::shared_ptr<const Platform> FilledPlatform(Platform p) {
  if (!p.home_dir) p.home_dir = [] { return base::HomeDir(); };
  if (!p.runner) p.runner = cmdrun::DefaultRunner();
  if (!p.find_tool) {
    p.find_tool = [](const std::string& name) { return cmdrun::LookPath(cmdrun::ToolPath(name)); };
  }
  if (!p.is_dataless) p.is_dataless = [](const struct stat&) { return false; };
  if (!p.processes_using_path) {
    p.processes_using_path = [](const std::string& path, std::stop_token stop) {
      return ProcessesUsingPath(path, std::move(stop));
    };
  }
  if (!p.process_path) p.process_path = [](pid_t pid) { return ProcessPath(pid); };
  if (!p.processes_named) p.processes_named = [](const std::string& program) { return ProcessesNamed(program); };
  if (!p.end_processes) {
    p.end_processes = [](const std::vector<pid_t>& pids, std::chrono::steady_clock::time_point deadline) {
      return EndProcesses(pids, deadline);
    };
  }
  if (!p.disk_usage) p.disk_usage = [](const std::string& path) { return GetDiskUsage(path); };
  if (!p.mount_table) p.mount_table = [] { return ReadMountTable(); };
  if (!p.socket_uid) p.socket_uid = [](const PeerInfo& peer) { return ClientSocketOwner(peer); };
  if (!p.now) p.now = [] { return std::chrono::system_clock::now(); };
  if (!p.pwrite) p.pwrite = [](int fd, const void* buf, size_t n, off_t off) { return ::pwrite(fd, buf, n, off); };
  return std::make_shared<const Platform>(std::move(p));
}

void SetPlatform(Platform p) {
  // Filled before locking, so the lock covers only the pointer assignment.
  auto next = FilledPlatform(std::move(p));
  std::lock_guard lock(g_mu);
  Current() = std::move(next);
}

void ResetPlatform() { SetPlatform({}); }

std::shared_ptr<const Platform> CurrentPlatform() {
  std::lock_guard lock(g_mu);
  return Current();
}

// Looks up the current set on every call, so the next call follows a SetPlatform.
bool IsDataless(const struct stat& st) { return CurrentPlatform()->is_dataless(st); }

}  // namespace halvora::macos

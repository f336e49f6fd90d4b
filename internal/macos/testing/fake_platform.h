// A machine of a test's own making: processes with their command lines and
// the files they hold open,
// a mount table, disk figures and a clock that move only when the test says
// so, and writes that fail on demand (a disk that fills up after so many
// bytes). Writes that are let through go to the real file, so what a fault
// left behind can be read back.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "macos/platform.h"

namespace halvora::macos::testing {

class FakePlatform : public std::enable_shared_from_this<FakePlatform> {
 public:
  static std::shared_ptr<FakePlatform> Make() { return std::shared_ptr<FakePlatform>(new FakePlatform()); }

  // pid runs exe and holds the given paths open.
  void AddProcess(int pid, std::string exe, std::vector<std::string> open) {
    std::lock_guard l(mu_);
    procs_[pid] = Proc{exe, std::move(open), {exe}};
  }
  // A process of this user started with this command line.
  void AddCommand(int pid, std::vector<std::string> argv) {
    std::lock_guard l(mu_);
    std::string exe = argv.empty() ? std::string() : argv[0];
    procs_[pid] = Proc{std::move(exe), {}, std::move(argv)};
  }
  bool Running(int pid) const {
    std::lock_guard l(mu_);
    return procs_.contains(pid);
  }
  // The processes ended through the platform, in order.
  std::vector<int> Ended() const {
    std::lock_guard l(mu_);
    return ended_;
  }
  void SetDiskUsage(DiskUsageInfo d) {
    std::lock_guard l(mu_);
    disk_ = d;
  }
  void SetMounts(std::vector<MountEntry> m) {
    std::lock_guard l(mu_);
    mounts_ = std::move(m);
  }
  void SetNow(std::chrono::system_clock::time_point t) {
    std::lock_guard l(mu_);
    now_ = t;
  }
  // From now on, writes take budget more bytes in all and then fail with
  // err, the way a filling disk gives a short write and then ENOSPC.
  void FailWritesAfter(size_t budget, int err = ENOSPC) {
    std::lock_guard l(mu_);
    budget_ = budget;
    writeErr_ = err;
  }
  void HealWrites() {
    std::lock_guard l(mu_);
    budget_.reset();
  }
  // Writes refused so far.
  int FailedWrites() const {
    std::lock_guard l(mu_);
    return failed_;
  }

  // The platform that answers from this machine; members the fake does not
  // model (home, runner, tools) are the real ones.
  std::shared_ptr<const Platform> Get() { return FilledPlatform(Members()); }
  // The same set unfilled, for a test that replaces a member before use.
  Platform Members() {
    std::shared_ptr<FakePlatform> self = shared_from_this();
    Platform p;
    p.processes_using_path = [self](const std::string& path, std::stop_token) {
      std::lock_guard l(self->mu_);
      std::vector<int> out;
      for (const auto& [pid, proc] : self->procs_) {
        for (const auto& o : proc.open) {
          if (o == path) {
            out.push_back(pid);
            break;
          }
        }
      }
      return out;
    };
    p.process_path = [self](pid_t pid) {
      std::lock_guard l(self->mu_);
      auto it = self->procs_.find(pid);
      return it == self->procs_.end() ? std::string() : it->second.exe;
    };
    p.processes_named = [self](const std::string& program) {
      std::lock_guard l(self->mu_);
      std::vector<ProcessInfo> out;
      for (const auto& [pid, proc] : self->procs_) {
        if (proc.argv.empty()) continue;
        const std::string& argv0 = proc.argv[0];
        if (argv0.substr(argv0.rfind('/') + 1) == program) out.push_back({pid, proc.argv});
      }
      return out;
    };
    // Every process ends as soon as it is asked to.
    p.end_processes = [self](const std::vector<pid_t>& pids, std::chrono::steady_clock::time_point) {
      std::lock_guard l(self->mu_);
      int signalled = 0;
      for (pid_t pid : pids) {
        if (self->procs_.erase(pid) == 0) continue;
        self->ended_.push_back(pid);
        ++signalled;
      }
      return signalled;
    };
    p.disk_usage = [self](const std::string&) {
      std::lock_guard l(self->mu_);
      return self->disk_;
    };
    p.mount_table = [self]() -> base::Result<std::vector<MountEntry>> {
      std::lock_guard l(self->mu_);
      return self->mounts_;
    };
    p.now = [self] {
      std::lock_guard l(self->mu_);
      return self->now_;
    };
    p.pwrite = [self](int fd, const void* buf, size_t n, off_t off) -> ssize_t {
      size_t allowed = n;
      {
        std::lock_guard l(self->mu_);
        if (self->budget_) {
          if (*self->budget_ == 0) {
            ++self->failed_;
            errno = self->writeErr_;
            return -1;
          }
          allowed = std::min(n, *self->budget_);
          *self->budget_ -= allowed;
        }
      }
      return ::pwrite(fd, buf, allowed, off);
    };
    return p;
  }

 private:
  FakePlatform() = default;

  struct Proc {
    std::string exe;
    std::vector<std::string> open;
    std::vector<std::string> argv;
  };
  mutable std::mutex mu_;
  std::map<int, Proc> procs_;
  std::vector<int> ended_;
  DiskUsageInfo disk_ = DiskUsageFromCounts(1000000, 500000, 4096);
  std::vector<MountEntry> mounts_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::from_time_t(1700000000);
  std::optional<size_t> budget_;
  int writeErr_ = ENOSPC;
  int failed_ = 0;
};

}  // namespace halvora::macos::testing

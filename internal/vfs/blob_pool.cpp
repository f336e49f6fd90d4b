#include "vfs/blob_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace halvora::vfs {

namespace {

// After the file system refuses an unnamed file, the pool stays empty this
// long before it tries again (a full disk, a folder being made again).
constexpr auto kRetryAfter = std::chrono::seconds(5);

}  // namespace

BlobPool::BlobPool(std::string dir, size_t keep, unsigned mode) : dir_(std::move(dir)), keep_(keep), mode_(mode) {}

BlobPool::~BlobPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (int fd : ready_) ::close(fd);
}

size_t BlobPool::Ready() {
  std::lock_guard lock(mu_);
  return ready_.size();
}

int BlobPool::Take(const std::string& path) {
  int fd = -1;
  bool by_proc = false;
  {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      wanted_ = true;
      thread_ = std::thread([this] { Run(); });
    } else if (ready_.size() <= keep_ / 2 && !wanted_) {
      // Woken only when half is used, so a run of creates costs the
      // thread one wake-up per half a pool, not one each.
      wanted_ = true;
      wake_.notify_one();
    }
    if (ready_.empty()) {
      errno = EAGAIN;
      return -1;
    }
    fd = ready_.back();
    ready_.pop_back();
    by_proc = byProc_;
  }
  if (!by_proc && Link(fd, path)) return fd;
  if (by_proc || errno == ENOENT || errno == EPERM) {
    // Through the descriptor's own name under /proc, which any kernel with
    // unnamed files allows.
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, proc, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      if (!by_proc) {
        std::lock_guard lock(mu_);
        byProc_ = true;
      }
      return fd;
    }
  }
  // The name is taken, or its folder is gone: the file goes back for the
  // next create, and this one is made the usual way.
  const int err = errno;
  {
    std::lock_guard lock(mu_);
    if (!stop_ && ready_.size() < keep_) {
      ready_.push_back(fd);
      fd = -1;
    }
  }
  if (fd >= 0) ::close(fd);
  errno = err;
  return -1;
}

bool BlobPool::Link(int fd, const std::string& path) {
  return ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0;
}

void BlobPool::Run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    wake_.wait(lock, [this] { return stop_ || wanted_; });
    if (stop_) break;
    bool refused = false;
    while (!stop_ && ready_.size() < keep_) {
      lock.unlock();
      int fd = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode_);
      lock.lock();
      if (fd < 0) {
        refused = true;
        break;
      }
      ready_.push_back(fd);
    }
    wanted_ = false;
    if (refused) wake_.wait_for(lock, kRetryAfter, [this] { return stop_; });
  }
}

}  // namespace halvora::vfs

// The parallel walk behind one scan. Each task walks its part of the tree
// depth first through the shared walker, which keeps its own stack and only
// a few folders open, so a chain of folders as deep as the file system
// holds costs neither a thread's stack nor a descriptor per level, and no
// path is ever handed to the kernel whole.
//
// The tasks are a pool of eight threads started once per scan: a thread
// costs more to start than a small folder costs to measure. While a pool
// thread has nothing to do, the walks offer it the shallowest folder they
// have listed and not yet entered, the largest part of the tree still
// ahead, so a thread that takes work seldom runs dry again at once. A folder is finished (summed and
// trimmed) by whichever thread brings in its last sub-folder; nobody waits
// for a slot or for another task, except the root's caller for its tree.
//
// Every entry counts its allocated blocks once per inode, folders and links
// too, as du does; the files count only regular files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "spacemap/spacemap.h"

namespace halvora::spacemap::detail {

class Walker {
 public:
  static constexpr int kSlots = 8;

  Walker(base::Context ctx, std::set<std::string> skip);
  ~Walker();
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // The trimming, set before the first root is walked.
  void Limit(int64_t minSize, int maxChildren, int maxDepth) {
    minSize_ = minSize;
    maxChildren_ = maxChildren;
    maxDepth_ = maxDepth;
  }

  // The measured tree of path. The direct children of a root walked with
  // anyDevice may be mounts of other file systems and are entered; below
  // them, as everywhere else, a walk stays on its folder's file system.
  Node Root(const std::string& path, bool anyDevice);

  // Trims a walked tree again to a larger minimum node size, once the scan
  // knows what it measured.
  void Refloor(Node& n, int64_t minSize) const { Refloor(n, 0, minSize); }

  Progress Snapshot() const;
  // The most walking threads alive at once, roots included.
  int PeakThreads() const { return peak_.load(); }
  // Folders that could not be opened or read in full: their contents are
  // not in the tree.
  int64_t Unreadable() const { return unreadable_.load(); }
  // Other file systems mounted inside a walked tree, left out (the drive's
  // own mount and the other skipped places are not counted).
  int64_t MountsSkipped() const { return mounts_.load(); }

 private:
  struct Dir;
  struct RootWait;
  // A folder opened by one task for another.
  struct Job {
    int fd = -1;
    Dir* dir = nullptr;
  };

  // Walks the folder name in dirFd (AT_FDCWD and a path for a root), whose
  // measure is top, and everything below it that is not handed on. A root
  // takes its own blocks from the walk; any other top has them already.
  void Run(int dirFd, const std::string& name, Dir* top, bool anyDevice, bool isRoot);
  // Hands the folder name in dirFd to the pool when a pool thread is idle
  // (or, with mustSplit, walks it apart on this thread otherwise): false
  // when no thread was idle.
  bool Split(Dir* parent, const std::string& name, const std::string& path, int dirFd, const struct stat& st,
             bool mustSplit);
  Dir* NewDir(Dir* parent, const std::string& name, const std::string& path, int depth, const struct stat& st);
  // Gives back one of d's pending parts; the last one finishes d and its
  // parents as far as they are complete.
  void Release(Dir* d);
  void Finish(Dir& d) const;
  void Work();
  void StartPool();
  void CountUnreadable(int err);
  void Trim(Node& n, int depth) const { Trim(n, depth, minSize_); }
  void Trim(Node& n, int depth, int64_t minSize) const;
  void Refloor(Node& n, int depth, int64_t minSize) const;
  bool FirstSight(dev_t dev, ino_t ino);
  void Enter();
  void Leave() { live_.fetch_sub(1); }

  const base::Context ctx_;
  const std::set<std::string> skip_;
  // The folders holding a skipped place: only their entries are looked up.
  std::set<std::string> skipParents_;
  int64_t minSize_ = 1 << 20;
  int maxChildren_ = 40;
  int maxDepth_ = 7;

  std::atomic<int64_t> files_{0}, bytes_{0};
  // The folder met last. A plain lock: the string's room is reused, and
  // the thread checker follows it, which it does not for the lock bit
  // inside this library's atomic shared_ptr.
  mutable std::mutex lastMu_;
  std::string last_;
  std::atomic<int> live_{0}, peak_{0};
  std::atomic<int64_t> unreadable_{0}, mounts_{0};

  std::mutex linksMu_;
  std::set<std::pair<dev_t, ino_t>> links_;

  std::once_flag poolStarted_;
  std::mutex poolMu_;
  std::condition_variable poolCv_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  // Pool threads waiting for work, less the jobs queued for them.
  std::atomic<int> hungry_{0};
  std::vector<std::thread> pool_;
};

}  // namespace halvora::spacemap::detail

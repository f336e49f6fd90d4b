// The parallel walk behind one scan. Each task walks its part of the tree
// depth first through the shared walker, which keeps its own stack and only
// a few folders open, so a chain of folders as deep as the file system
// holds costs neither a thread's stack nor a descriptor per level, and no
// path is ever handed to the kernel whole. A sub-folder met while one of
// eight slots is free is opened and walked by a new task; otherwise the
// current task goes on into it. No task ever waits for a slot, and a folder
// waits only for the tasks it started itself.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "base/context.h"
#include "spacemap/spacemap.h"

namespace halvora::spacemap::detail {

class Walker {
 public:
  static constexpr int kSlots = 8;

  Walker(base::Context ctx, std::set<std::string> skip) : ctx_(std::move(ctx)), skip_(std::move(skip)) {}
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
  struct Frame;
  // The tree of the folder name in dir_fd (AT_FDCWD and a path for a root),
  // reported as path, its top at depth.
  Node Tree(int dirFd, const std::string& name, const std::string& path, int depth, bool anyDevice);
  // Walks the folder of e below parent's node, on a new task when a slot
  // is free (or always, with mustSplit, on this one otherwise).
  bool Split(Frame& parent, const std::string& name, int dirFd, const std::string& path, int depth,
             bool mustSplit);
  void Finish(Frame& f) const;
  bool TakeSlot();
  void CountUnreadable(int err);
  void Trim(Node& n, int depth) const { Trim(n, depth, minSize_); }
  void Trim(Node& n, int depth, int64_t minSize) const;
  void Refloor(Node& n, int depth, int64_t minSize) const;
  bool FirstSight(dev_t dev, ino_t ino);
  void Enter();
  void Leave() { live_.fetch_sub(1); }

  const base::Context ctx_;
  const std::set<std::string> skip_;
  int64_t minSize_ = 1 << 20;
  int maxChildren_ = 40;
  int maxDepth_ = 7;

  std::atomic<int64_t> files_{0}, bytes_{0};
  std::atomic<std::shared_ptr<const std::string>> last_{std::make_shared<const std::string>()};
  std::atomic<int> slots_{kSlots};
  std::atomic<int> live_{0}, peak_{0};
  std::atomic<int64_t> unreadable_{0}, mounts_{0};

  std::mutex linksMu_;
  std::set<std::pair<dev_t, ino_t>> links_;
};

}  // namespace halvora::spacemap::detail

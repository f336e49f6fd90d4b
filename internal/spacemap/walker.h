// The parallel walk behind one scan. Each folder is listed one level at a
// time through the shared walker; its sub-folders are walked on a new
// thread while one of eight slots is free and on the current thread
// otherwise, so no thread ever waits for a slot and a folder waits only for
// the threads it started itself.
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

 private:
  Node Dir(const std::string& path, int depth, bool anyDevice);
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

  std::mutex linksMu_;
  std::set<std::pair<dev_t, ino_t>> links_;
};

}  // namespace halvora::spacemap::detail

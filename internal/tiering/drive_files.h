// What the tiering engine needs from the unified filesystem, as a small
// interface of its own: the per-inode locks that keep upload, eviction and
// hydration of one file apart, the in-use test, the writes-settled hook,
// the guarded cloud delete and hydration. Keeping it an interface lets the engine build
// and be tested without the filesystem, and lets the daemon hand it the
// real one through an adapter of its own (cmd/halvora/unified_fs_files.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync/keyed_mutex.h"
#include "db/store.h"

namespace halvora::tiering {

class DriveFiles {
 public:
  virtual ~DriveFiles() = default;
  virtual void LockInode(int64_t inode) = 0;
  virtual void UnlockInode(int64_t inode) = 0;
  // Above 0 while a program uses the file through the drive.
  virtual int ActiveHandleCount(int64_t inode) = 0;
  // When a program last made a call through the drive; long ago by default.
  virtual std::chrono::steady_clock::time_point LastDriveUse() { return {}; }
  virtual void SetOnWriteClose(std::function<void()> fn) = 0;
  // Runs del (the provider's delete of gdriveID) unless the filesystem knows
  // the file was taken back meanwhile; the plain call by default.
  virtual base::Status RunCloudDelete(const std::string& gdriveID, const std::function<base::Status()>& del) {
    (void)gdriveID;
    return del();
  }
  // The same for many ids at once: del gets the ids still to trash and
  // answers one status per id; the answer has one per id of gdriveIDs.
  using CloudDeletes = std::function<std::vector<base::Status>(const std::vector<std::string>&)>;
  virtual std::vector<base::Status> RunCloudDeletes(const std::vector<std::string>& gdriveIDs,
                                                    const CloudDeletes& del) {
    return del(gdriveIDs);
  }
  // Brings a cloud-only file's contents back into its blob (the drive's own
  // shared, checked download); takes the inode's lock itself.
  virtual base::Status EnsureHydrated(const base::Context& ctx, const db::Node& node) {
    (void)ctx;
    (void)node;
    return base::Fail("hydrate: no drive attached");
  }
};

// Inode locks of the engine's own, used when no filesystem is attached, so
// two passes still never work on one file at the same time.
using LocalInodeLocks = base::BasicKeyedMutex<int64_t>;

}  // namespace halvora::tiering

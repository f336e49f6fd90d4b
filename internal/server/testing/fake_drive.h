// The unified drive for the dashboard's tests: removal deletes the row and
// records the node, hydration marks the node synced and writes its blob,
// the inode locks are real, and Recently Deleted answers as scripted.
#pragma once

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/sync/keyed_mutex.h"
#include "db/store.h"
#include "server/drive_control.h"

namespace halvora::server::testing {

// Implements DriveControl over a real db::Store. The hooks onHydrate, onRestore and onPurge, when
// set, replace the default behaviour, and the recorded lists let a test check afterwards what the
// server asked for.
class FakeDrive : public DriveControl {
 public:
  explicit FakeDrive(std::shared_ptr<db::Store> store) : store_(std::move(store)) {}

  base::Status EnsureHydrated(const base::Context& ctx, const db::Node& node) override {
    ++hydrations;
    // The hook is copied under mu_ and called outside it, so a hook that blocks or calls back into
    // the fake does not hold the lock.
    std::function<base::Status(const base::Context&, const db::Node&)> fn;
    {
      std::lock_guard l(mu_);
      fn = onHydrate;
    }
    if (fn) return fn(ctx, node);
    // With no hook, only cloud-only nodes are hydrated; a node in any other state returns success
    // with nothing written.
    if (node.State != db::StateCloudOnly) return {};
    // The blob is node.Size copies of 'h' (a 3-byte node gets "hhh"). The row is then marked
    // synced with the node's own Drive ID and hash.
    std::ofstream(store_->BlobPathOf(node), std::ios::binary) << std::string(node.Size, 'h');
    return store_->MarkSynced(node.Inode, node.GDriveID, node.MD5Hash, 0);
  }
  base::Status Discard(const db::Node& node) override {
    {
      std::lock_guard l(mu_);
      // A non-empty discardError fails the call before the node is recorded or its row deleted.
      if (!discardError.empty()) return base::Fail(discardError);
      discarded.push_back(node);
    }
    return store_->DeleteNode(node.Inode);
  }
  // The locks come from a real keyed mutex, so two callers on the same inode exclude each other.
  void LockInode(int64_t inode) override { locks_.Lock(inode); }
  void UnlockInode(int64_t inode) override { locks_.Unlock(inode); }
  base::Result<db::Node> RestoreDeleted(const base::Context& ctx, int64_t id) override {
    std::function<base::Result<db::Node>(const base::Context&, int64_t)> fn;
    {
      std::lock_guard l(mu_);
      restoreCalls.push_back(id);
      fn = onRestore;
    }
    if (fn) return fn(ctx, id);
    // With no hook every restore fails, although the id is still recorded.
    return base::Fail("not in Recently Deleted any more");
  }
  base::Status PurgeDeleted(const base::Context& ctx, int64_t id) override {
    std::function<base::Status(const base::Context&, int64_t)> fn;
    {
      std::lock_guard l(mu_);
      purgeCalls.push_back(id);
      fn = onPurge;
    }
    // With no hook a purge succeeds and has no effect beyond being recorded.
    return fn ? fn(ctx, id) : base::Status{};
  }
  int ExpireDeleted() override {
    ++expiries;
    // Only counts the call and reports zero items expired.
    return 0;
  }

  std::vector<db::Node> Discarded() {
    std::lock_guard l(mu_);
    return discarded;
  }
  std::vector<int64_t> RestoreCalls() {
    std::lock_guard l(mu_);
    return restoreCalls;
  }
  std::vector<int64_t> PurgeCalls() {
    std::lock_guard l(mu_);
    return purgeCalls;
  }

  // Set before the server starts.
  std::function<base::Status(const base::Context&, const db::Node&)> onHydrate;
  std::function<base::Result<db::Node>(const base::Context&, int64_t)> onRestore;
  std::function<base::Status(const base::Context&, int64_t)> onPurge;
  std::string discardError;
  std::atomic<int> hydrations{0}, expiries{0};

 private:
  std::shared_ptr<db::Store> store_;
  base::BasicKeyedMutex<int64_t> locks_;
  std::mutex mu_;
  std::vector<db::Node> discarded;
  std::vector<int64_t> restoreCalls, purgeCalls;
};

}  // namespace halvora::server::testing

// The unified drive as the dashboard uses it, as a small interface: the
// file actions hydrate, take files out of the drive and serialise their
// writes with the engine through its inode locks; Recently Deleted
// restores, purges and expires its entries. The composition adapts the
// real filesystem through DriveOf; tests hand in a fake.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "db/store.h"

namespace halvora::server {

class DriveControl {
 public:
  virtual ~DriveControl() = default;
  virtual base::Status EnsureHydrated(const base::Context& ctx, const db::Node& node) = 0;
  // Deletes the node's row itself, once the file is safe.
  virtual base::Status Discard(const db::Node& node) = 0;
  virtual void LockInode(int64_t inode) = 0;
  virtual void UnlockInode(int64_t inode) = 0;
  virtual base::Result<db::Node> RestoreDeleted(const base::Context& ctx, int64_t id) = 0;
  virtual base::Status PurgeDeleted(const base::Context& ctx, int64_t id) = 0;
  virtual int ExpireDeleted() = 0;
};

// Holds one inode's lock for a scope.
class DriveInodeLock {
 public:
  DriveInodeLock(DriveControl& d, int64_t inode) : d_(d), inode_(inode) { d_.LockInode(inode_); }
  ~DriveInodeLock() { d_.UnlockInode(inode_); }
  DriveInodeLock(const DriveInodeLock&) = delete;
  DriveInodeLock& operator=(const DriveInodeLock&) = delete;

 private:
  DriveControl& d_;
  int64_t inode_;
};

// Adapts a filesystem with those methods. It must outlive the server.
template <class FS>
class DriveOf : public DriveControl {
 public:
  explicit DriveOf(FS* fs) : fs_(fs) {}
  base::Status EnsureHydrated(const base::Context& ctx, const db::Node& node) override {
    return fs_->EnsureHydrated(ctx, node);
  }
  base::Status Discard(const db::Node& node) override { return fs_->Discard(node); }
  void LockInode(int64_t inode) override { fs_->LockInode(inode); }
  void UnlockInode(int64_t inode) override { fs_->UnlockInode(inode); }
  base::Result<db::Node> RestoreDeleted(const base::Context& ctx, int64_t id) override {
    return fs_->RestoreDeleted(ctx, id);
  }
  base::Status PurgeDeleted(const base::Context& ctx, int64_t id) override { return fs_->PurgeDeleted(ctx, id); }
  int ExpireDeleted() override { return fs_->ExpireDeleted(); }

 private:
  FS* fs_;
};

}  // namespace halvora::server

// The unified filesystem seen through the tiering engine's DriveFiles
// interface. The engine and the filesystem do not know each other; the
// daemon's composition, which has both, joins them with this adapter.
#pragma once

#include "tiering/drive_files.h"
#include "vfs/unified_fs.h"

namespace halvora::cmd {

class UnifiedFSFiles : public tiering::DriveFiles {
 public:
  explicit UnifiedFSFiles(vfs::UnifiedFS& fs) : fs_(fs) {}
  void LockInode(int64_t inode) override { fs_.LockInode(inode); }
  void UnlockInode(int64_t inode) override { fs_.UnlockInode(inode); }
  int ActiveHandleCount(int64_t inode) override { return fs_.ActiveHandleCount(inode); }
  std::chrono::steady_clock::time_point LastDriveUse() override { return fs_.LastDriveUse(); }
  void SetOnWriteClose(std::function<void()> fn) override { fs_.SetOnWriteClose(std::move(fn)); }
  base::Status RunCloudDelete(const std::string& gdriveID, const std::function<base::Status()>& del) override {
    return fs_.RunCloudDelete(gdriveID, del);
  }
  std::vector<base::Status> RunCloudDeletes(const std::vector<std::string>& gdriveIDs,
                                            const CloudDeletes& del) override {
    return fs_.RunCloudDeletes(gdriveIDs, del);
  }
  base::Status EnsureHydrated(const base::Context& ctx, const db::Node& node) override {
    return fs_.EnsureHydrated(ctx, node);
  }

 private:
  vfs::UnifiedFS& fs_;
};

}  // namespace halvora::cmd

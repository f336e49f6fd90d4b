// Carrying out the cloud moves and deletions that the filesystem queued.
//
// An operation that fails stays queued with its error and waits longer
// after each failure; after the last allowed attempt it is left on the
// queue with its error, for the user to see, and no longer tried. The scan
// looks past such operations so they never hold up the ones behind them.
// A move into a folder that has no cloud copy yet waits for that folder
// rather than landing in the cloud root.
#include <algorithm>

#include "base/log.h"
#include "tiering/internal.h"

namespace halvora::tiering {
namespace {

// How far down the queue one drain looks for operations that are due.
constexpr int64_t kCloudOpScanWindow = 1000;

std::string ParentPath(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

int Daemon::drainCloudOps(const base::Context& ctx, gdrive::Provider& p, const std::string& rootID) {
  auto ops = store_->ListPendingCloudOps(kCloudOpScanWindow);
  if (!ops) return 0;
  const int64_t now = store_->Now();
  int64_t tried = 0;
  int waiting = 0;
  for (const auto& op : *ops) {
    if (tried >= kCloudOpsPerPass || ctx.Done()) break;
    if (op.Attempts >= opts_.cloudOpMaxAttempts) continue;
    {
      std::lock_guard lock(opMu_);
      auto it = opNextTry_.find(op.ID);
      if (it != opNextTry_.end() && now < it->second) continue;
    }
    bool wait = false;
    auto s = runCloudOp(ctx, p, rootID, op, &wait);
    if (wait) {
      ++waiting;
      continue;
    }
    ++tried;
    if (s) {
      (void)store_->DeleteCloudOp(op.ID);
      std::lock_guard lock(opMu_);
      opNextTry_.erase(op.ID);
      continue;
    }
    (void)store_->MarkCloudOpError(op.ID, s.error().message());
    int attempts = op.Attempts + 1;
    int64_t delay = opts_.cloudOpBackoffBaseSecs << std::min(op.Attempts, 30);
    delay = std::min(delay, opts_.cloudOpBackoffMaxSecs);
    {
      std::lock_guard lock(opMu_);
      opNextTry_[op.ID] = now + delay;
    }
    if (attempts >= opts_.cloudOpMaxAttempts) {
      std::string path = op.DstPath.empty() ? op.SrcPath : op.DstPath;
      std::string msg = base::Sprintf("Cloud %s of %s gave up after %d attempts: %s", op.OpType.c_str(),
                                      path.c_str(), attempts, s.error().message().c_str());
      report("error", path, msg, 0, true);
    }
  }
  return waiting;
}

base::Status Daemon::runCloudOp(const base::Context& ctx, gdrive::Provider& p, const std::string& rootID,
                                const db::CloudOp& op, bool* waiting) {
  if (op.OpType == db::OpMove) {
    if (op.GDriveID.empty()) return {};
    std::string parent = op.ParentGDriveID;
    if (parent.empty()) {
      // The folder's id was unknown when the move was queued: take it from
      // where the file is now, or from the destination's folder.
      std::optional<std::string> found;
      if (auto node = store_->GetNodeByInode(op.Inode)) {
        found = cloudParentOf(node->ParentID, rootID);
      } else if (!op.DstPath.empty() && ParentPath(op.DstPath) != "/") {
        auto folder = store_->GetNodeByPath(ParentPath(op.DstPath));
        if (folder && folder->IsDir) {
          if (!folder->GDriveID.empty()) found = folder->GDriveID;
        } else {
          found = rootID;
        }
      } else {
        found = rootID;
      }
      if (!found) {
        *waiting = true;
        return {};
      }
      parent = *found;
    }
    return p.MoveRenameFile(ctx, op.GDriveID, parent, op.NewName);
  }
  if (op.OpType == db::OpDelete) {
    if (op.GDriveID.empty()) return {};
    auto del = [&] { return p.DeleteFile(ctx, op.GDriveID); };
    if (fs_) return fs_->RunCloudDelete(op.GDriveID, del);
    return del();
  }
  return {};
}

}  // namespace halvora::tiering

// Carrying out the cloud moves and deletions that the filesystem queued.
//
// An operation that fails stays queued with its error and is tried again
// for as long as it takes, waiting longer after each failure up to a cap:
// giving up would leave a deleted file live in the cloud, or a moved one in
// its old place, for good. An answer that the file is already gone is the
// end of a delete or a move, not a failure. The scan looks past operations
// that are waiting so they never hold up the ones behind them. A move into
// a folder that has no cloud copy yet waits for that folder rather than
// landing in the cloud root.
#include <algorithm>

#include "base/log.h"
#include "gdrive/router.h"
#include "tiering/internal.h"

namespace halvora::tiering {
namespace {

// How many queued operations one read of the queue brings.
constexpr int64_t kCloudOpScanPage = 1000;

std::string ParentPath(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// The cloud answered that the file itself does not exist (not, say, the
// folder it was to move into).
bool FileIsGone(const base::Error& e, const std::string& fileID) {
  return e.kind() == base::ErrorKind::kNotFound && e.message().find(fileID) != std::string::npos;
}

}  // namespace

int Daemon::drainCloudOps(const base::Context& ctx, gdrive::Provider& p, const std::string& rootID) {
  const int64_t now = store_->Now();
  // Work kept for a Google account waits until the sign-in is known to be
  // that account's: run against another, it would find nothing and pass.
  auto held = store_->GetKV(gdrive::kGooglePendingAccountKey);
  const bool googleHeld = !held || !held->empty();
  int64_t tried = 0;
  int waiting = 0;
  for (int64_t after = 0; tried < kCloudOpsPerPass && !ctx.Done();) {
    auto ops = store_->ListPendingCloudOps(kCloudOpScanPage, after);
    if (!ops || ops->empty()) break;
    after = ops->back().ID;
    for (const auto& op : *ops) {
      if (tried >= kCloudOpsPerPass || ctx.Done()) break;
      {
        std::lock_guard lock(opMu_);
        auto it = opNextTry_.find(op.ID);
        if (it != opNextTry_.end() && now < it->second) continue;
      }
      // Work owed to a cloud that is signed out waits, untried, for its
      // sign-in: no other cloud can do it, and a try could only fail.
      if (!op.GDriveID.empty() && !p.CanReach(op.GDriveID)) continue;
      if (googleHeld && !op.GDriveID.empty() && !gdrive::IsSandboxID(op.GDriveID)) continue;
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
      if (attempts == opts_.cloudOpReportAfter) {
        std::string path = op.DstPath.empty() ? op.SrcPath : op.DstPath;
        std::string msg = base::Sprintf("Cloud %s of %s failed %d times, still trying: %s", op.OpType.c_str(),
                                        path.c_str(), attempts, s.error().message().c_str());
        report("error", path, msg, 0, true);
      }
    }
    if (static_cast<int64_t>(ops->size()) < kCloudOpScanPage) break;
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
    auto moved = p.MoveRenameFile(ctx, op.GDriveID, parent, op.NewName);
    if (!moved && FileIsGone(moved.error(), op.GDriveID)) return {};
    return moved;
  }
  if (op.OpType == db::OpDelete) {
    if (op.GDriveID.empty()) return {};
    auto del = [&]() -> base::Status {
      auto s = p.DeleteFile(ctx, op.GDriveID);
      if (!s && s.error().kind() == base::ErrorKind::kNotFound) return {};
      return s;
    };
    if (fs_) return fs_->RunCloudDelete(op.GDriveID, del);
    return del();
  }
  return {};
}

}  // namespace halvora::tiering

// Carrying out the cloud moves and deletions that the filesystem queued.
//
// An operation that fails stays queued with its error and is tried again
// for as long as it takes, waiting longer after each failure up to a cap:
// giving up would leave a deleted file live in the cloud, or a moved one in
// its old place, for good. Each operation waits on its own; the others go
// on. An answer that the file is already gone is the end of a delete or a
// move, not a failure. The scan looks past operations that are waiting so
// they never hold up the ones behind them. A move into a folder that has no
// cloud copy yet waits for that folder rather than landing in the cloud
// root.
//
// The cloud trashes a folder with everything still in it, so a folder's
// delete waits while an earlier move out of it has not gone through: the
// file would go to the trash with the folder. It goes once the move has,
// in the same pass when the move goes through in it.
//
// Deletes go at the cloud's pace: in batches the provider sends as one
// request where it can, a few batches at once, and a pass takes thousands,
// so removing a large tree empties the queue in seconds, not hours.
// Operations that keep failing are told to the user as one activity row
// per kind of failure, its count kept current as the queue drains.
#include <algorithm>
#include <atomic>
#include <set>
#include <span>
#include <thread>

#include "base/log.h"
#include "gdrive/router.h"
#include "tiering/internal.h"

namespace halvora::tiering {
namespace {

// How many queued operations one read of the queue brings.
constexpr int64_t kCloudOpScanPage = 1000;

// The cloud answered that the file itself does not exist (not, say, the
// folder it was to move into).
bool FileIsGone(const base::Error& e, const std::string& fileID) {
  return e.kind() == base::ErrorKind::kNotFound && e.message().find(fileID) != std::string::npos;
}

// Where queued moves that have not gone through still leave something in
// the cloud, as the drive names those places now: a later rename of a
// folder on the way carries them along, since the cloud keeps the file in
// that same folder whatever it is called.
class MovingOut {
 public:
  void stillThere(const db::CloudOp& op) {
    if (op.OpType == db::OpMove) from_.insert(op.SrcPath);
  }
  void follow(const db::CloudOp& op) {
    if (from_.empty() || op.OpType != db::OpMove || op.SrcPath == op.DstPath) return;
    const std::string prefix = op.SrcPath + "/";
    std::vector<std::string> moved;
    for (auto it = from_.lower_bound(prefix); it != from_.end() && it->starts_with(prefix);) {
      moved.push_back(op.DstPath + it->substr(op.SrcPath.size()));
      it = from_.erase(it);
    }
    from_.insert(moved.begin(), moved.end());
  }
  // Whether trashing what stood at path would take one of them along. A
  // delete with no path (a copy left in another cloud) has none to wait for.
  bool under(const std::string& path) const {
    if (from_.empty() || path.empty()) return false;
    const std::string prefix = path == "/" ? path : path + "/";
    auto it = from_.lower_bound(prefix);
    return it != from_.end() && it->starts_with(prefix);
  }

 private:
  std::set<std::string> from_;
};

}  // namespace

int Daemon::drainCloudOps(const base::Context& ctx, gdrive::Provider& p, const std::string& rootID) {
  // One drain at a time: two passes at once (the loop's and a request's)
  // would send the same deletes twice. The second pass leaves the queue to
  // the one under way.
  std::unique_lock drainLock(drainMu_, std::try_to_lock);
  if (!drainLock) return 0;
  const int64_t now = store_->Now();
  // Work kept for a Google account waits until the sign-in is known to be
  // that account's: run against another, it would find nothing and pass.
  auto held = store_->GetKV(gdrive::kGooglePendingAccountKey);
  const bool googleHeld = !held || !held->empty();
  int64_t taken = 0;
  int waiting = 0;
  bool more = false, scannedAll = false;
  std::vector<db::CloudOp> deletes;
  std::vector<int64_t> done;
  std::unordered_set<int64_t> queued;
  MovingOut movingOut;
  for (int64_t after = 0; !ctx.Done();) {
    auto ops = store_->ListPendingCloudOps(kCloudOpScanPage, after);
    if (!ops) break;
    if (ops->empty()) {
      scannedAll = true;
      break;
    }
    after = ops->back().ID;
    for (const auto& op : *ops) {
      if (ctx.Done()) break;
      if (taken >= kCloudOpsPerPass) {
        more = true;
        break;
      }
      queued.insert(op.ID);
      movingOut.follow(op);
      {
        std::lock_guard lock(opMu_);
        auto it = opNextTry_.find(op.ID);
        if (it != opNextTry_.end() && now < it->second) {
          movingOut.stillThere(op);
          continue;
        }
      }
      // Work owed to a cloud that is signed out waits, untried, for its
      // sign-in: no other cloud can do it, and a try could only fail.
      if ((!op.GDriveID.empty() && !p.CanReach(op.GDriveID)) ||
          (googleHeld && !op.GDriveID.empty() && !gdrive::IsSandboxID(op.GDriveID))) {
        movingOut.stillThere(op);
        continue;
      }
      // Deletes go together below, in batches the cloud takes at once.
      if (op.OpType == db::OpDelete && !op.GDriveID.empty()) {
        if (movingOut.under(op.SrcPath)) continue;
        ++taken;
        deletes.push_back(op);
        continue;
      }
      ++taken;
      bool wait = false;
      auto s = runCloudOp(ctx, p, rootID, op, &wait);
      if (wait) {
        --taken;
        ++waiting;
        movingOut.stillThere(op);
        continue;
      }
      if (s) {
        done.push_back(op.ID);
      } else {
        noteCloudOpFailure(op, s.error(), now);
        movingOut.stillThere(op);
      }
    }
    if (more) break;
    if (static_cast<int64_t>(ops->size()) < kCloudOpScanPage) {
      scannedAll = !ctx.Done();
      break;
    }
  }
  settleCloudOps(done);
  runCloudDeletes(ctx, p, deletes, now);
  // Operations that left the queue another way (a restore cancels its
  // delete) no longer count among the failing ones.
  publishCloudOpFailures(scannedAll ? &queued : nullptr);
  // The cap keeps one pass from holding up uploads for long; the next pass
  // follows at once instead of at the loop's next turn.
  if (more && !ctx.Done()) TriggerUpload();
  return waiting;
}

void Daemon::runCloudDeletes(const base::Context& ctx, gdrive::Provider& p, const std::vector<db::CloudOp>& ops,
                             int64_t now) {
  if (ops.empty()) return;
  const size_t batch = static_cast<size_t>(std::max(1, p.DeleteBatchLimit()));
  const size_t batches = (ops.size() + batch - 1) / batch;
  std::atomic<size_t> next{0};
  // A rate limit is the cloud's, not one file's: once it is hit, the pass
  // sends no more, and what it did not send waits untried for the next pass.
  std::atomic<bool> slowDown{false};
  auto work = [&] {
    for (;;) {
      if (slowDown.load() || ctx.Done()) return;
      size_t i = next.fetch_add(1);
      if (i >= batches) return;
      std::span<const db::CloudOp> part(ops.data() + i * batch, std::min(batch, ops.size() - i * batch));
      std::vector<std::string> ids;
      ids.reserve(part.size());
      for (const auto& op : part) ids.push_back(op.GDriveID);
      auto send = [&](const std::vector<std::string>& these) { return p.DeleteFiles(ctx, these); };
      auto answers = fs_ ? fs_->RunCloudDeletes(ids, send) : send(ids);
      std::vector<int64_t> done;
      for (size_t k = 0; k < part.size(); ++k) {
        const base::Status* s = k < answers.size() ? &answers[k] : nullptr;
        // An answer that the file is already gone ends the delete.
        if (s && (*s || s->error().kind() == base::ErrorKind::kNotFound)) {
          done.push_back(part[k].ID);
          continue;
        }
        base::Error e = s ? s->error() : base::Error("delete: no answer");
        if (e.kind() == base::ErrorKind::kUnavailable) slowDown.store(true);
        noteCloudOpFailure(part[k], e, now);
      }
      settleCloudOps(done);
    }
  };
  const size_t workers = std::min(batches, static_cast<size_t>(std::max(1, p.DeleteCallsAtOnce())));
  {
    std::vector<std::jthread> pool;
    for (size_t w = 1; w < workers; ++w) pool.emplace_back(work);
    work();
  }
  // What the rate limit held back was never tried: it goes a second on,
  // once the cloud's window has moved, not at the loop's next turn.
  if (slowDown.load() && next.load() < batches && !ctx.Done()) askEarlyPass(1);
}

void Daemon::askEarlyPass(int64_t delaySecs) {
  // Only sooner than the loop's next turn is worth asking for.
  if (delaySecs * 1000 >= opts_.uploadPeriod.count()) return;
  auto at = (std::chrono::steady_clock::now() + std::chrono::seconds(delaySecs)).time_since_epoch().count();
  auto cur = drainRetryAt_.load();
  while ((cur == 0 || at < cur) && !drainRetryAt_.compare_exchange_weak(cur, at)) {
  }
}

void Daemon::settleCloudOps(const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  if (!store_->DeleteCloudOps(ids)) return;  // still queued: the next pass sees them done at once
  std::lock_guard lock(opMu_);
  for (int64_t id : ids) {
    opNextTry_.erase(id);
    for (auto& [key, row] : failing_) {
      if (row.ops.erase(id)) row.changed = true;
    }
  }
}

void Daemon::noteCloudOpFailure(const db::CloudOp& op, const base::Error& e, int64_t now) {
  (void)store_->MarkCloudOpError(op.ID, e.message());
  // A busy or unreachable cloud is soon worth asking again; a refusal is not.
  const bool transient = e.kind() == base::ErrorKind::kUnavailable || e.kind() == base::ErrorKind::kTimeout;
  const int64_t base = transient ? opts_.cloudOpRetrySoonSecs : opts_.cloudOpBackoffBaseSecs;
  int64_t delay = base << std::min(op.Attempts, 30);
  delay = std::min(delay, opts_.cloudOpBackoffMaxSecs);
  const int attempts = op.Attempts + 1;
  const std::string key = op.OpType + "/" + std::to_string(static_cast<int>(e.kind()));
  askEarlyPass(delay);
  std::lock_guard lock(opMu_);
  opNextTry_[op.ID] = now + delay;
  // The user hears of an operation once it failed this often, together
  // with every other one failing the same way: one row, not one a file.
  if (attempts < opts_.cloudOpReportAfter) return;
  for (auto& [other, row] : failing_) {
    if (other != key && row.ops.erase(op.ID)) row.changed = true;
  }
  FailingKind& row = failing_[key];
  row.opType = op.OpType;
  row.lastError = e.message();
  row.lastPath = op.DstPath.empty() ? op.SrcPath : op.DstPath;
  if (row.ops.insert(op.ID).second) {
    row.changed = true;
    row.peak = std::max<int64_t>(row.peak, static_cast<int64_t>(row.ops.size()));
  }
}

void Daemon::publishCloudOpFailures(const std::unordered_set<int64_t>* queued) {
  struct Write {
    std::string key, opType, message, path;
    int64_t rowID = 0;
    bool fresh = false, over = false;
  };
  std::vector<Write> writes;
  {
    std::lock_guard lock(opMu_);
    for (auto it = failing_.begin(); it != failing_.end();) {
      FailingKind& row = it->second;
      if (queued) {
        for (auto op = row.ops.begin(); op != row.ops.end();) {
          if (queued->count(*op)) {
            ++op;
          } else {
            op = row.ops.erase(op);
            row.changed = true;
          }
        }
      }
      if (!row.changed) {
        ++it;
        continue;
      }
      row.changed = false;
      std::string what = row.opType == db::OpDelete ? "delete" : row.opType == db::OpMove ? "move" : row.opType;
      Write w{it->first, row.opType, "", row.lastPath, row.rowID, row.rowID == 0, row.ops.empty()};
      if (row.ops.empty()) {
        w.message = base::Sprintf("Cloud %s went through for all %lld files that kept failing", what.c_str(),
                                  static_cast<long long>(row.peak));
      } else if (row.ops.size() == 1) {
        w.message = base::Sprintf("Cloud %s of %s keeps failing, still trying: %s", what.c_str(),
                                  row.lastPath.c_str(), row.lastError.c_str());
      } else {
        w.message = base::Sprintf("Cloud %s keeps failing for %zu files, still trying: %s", what.c_str(),
                                  row.ops.size(), row.lastError.c_str());
      }
      writes.push_back(std::move(w));
      if (row.ops.empty()) {
        it = failing_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : writes) {
    if (w.over && w.fresh) continue;  // never reported, nothing to close
    bool kept = false;
    if (!w.fresh) {
      auto r = store_->UpdateActivity(w.rowID, w.message, 0);
      kept = r && *r;
    }
    if (!kept) {
      auto id = store_->LogActivityRow("error", w.path, w.message, 0);
      std::lock_guard lock(opMu_);
      if (auto it = failing_.find(w.key); id && it != failing_.end()) it->second.rowID = *id;
    }
    if (w.fresh || w.over) report(w.over ? "sync" : "error", w.path, w.message, 0, false);
  }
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

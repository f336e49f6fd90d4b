// Moving the drive's cloud copies to the cloud the user chose, after a
// switch between Google Drive and the simulated cloud.
//
// Until a copy has moved, everything reads it where it is (the provider
// router sends each call to the cloud that holds the id). The move of one
// file: its bytes come to this machine (its local copy, or a download
// checked against its MD5), go up to the chosen cloud, the cloud's MD5 is
// checked, and only then does the node name the new copy and the old one
// go. A folder is made again in the chosen cloud before its files move;
// the old cloud's folders go once they hold nothing. Files changed in the
// drive meanwhile are left to the upload pass, which sends their new
// contents to the chosen cloud and retires the old copy the same way.
#include <unistd.h>

#include <algorithm>
#include <unordered_set>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "tiering/internal.h"

namespace halvora::tiering {
namespace {

constexpr int64_t kScanPage = 500;
constexpr const char* kMovedFoldersKey = "moved_cloud_folders";

std::string CloudWords(const std::string& name) {
  if (name == "gdrive") return "Google Drive";
  if (name == "simulated") return "the local sandbox";
  return name;
}

std::vector<std::string> LoadList(db::Store& store, const char* key) {
  std::vector<std::string> out;
  auto raw = store.GetKV(key);
  if (!raw || raw->empty()) return out;
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& v : j)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

void SaveList(db::Store& store, const char* key, const std::vector<std::string>& list) {
  (void)store.SetKV(key, nlohmann::json(list).dump());
}

}  // namespace

void Daemon::NoteProviderChange() {
  moveCheck_ = true;
  moveTrigger_.TrySend(true);
}

bool Daemon::isForeign(gdrive::Provider& p, const std::string& id) { return !id.empty() && !p.Holds(id); }

void Daemon::retireCopy(const base::Context& ctx, gdrive::Provider& p, const std::string& id) {
  // Trashed first: the sandbox only purges what its trash holds.
  auto s = p.DeleteFile(ctx, id);
  if (s) s = p.PurgeFile(ctx, id);
  if (s) return;
  base::Logf("retire cloud copy %s: %s; it goes to the cloud's trash later", id.c_str(), s.error().message().c_str());
  db::CloudOp op;
  op.OpType = std::string(db::OpDelete);
  op.GDriveID = id;
  (void)store_->EnqueueCloudOp(op);
}

int Daemon::recreateForeignFolders(const base::Context& ctx, gdrive::Provider& p, const std::string& rootID) {
  auto dirs = store_->ListCloudDirs();
  if (!dirs) return 1;
  int left = 0;
  for (const auto& d : *dirs) {
    if (ctx.Done()) return left + 1;
    if (!isForeign(p, d.GDriveID)) continue;
    auto id = makeCloudFolder(ctx, p, rootID, d.Inode);
    if (!id) {
      ++left;
      report("error", d.Path,
             base::Sprintf("Create cloud folder %s failed: %s", d.Name.c_str(), id.error().message().c_str()), 0,
             true);
      continue;
    }
    if (!id->empty()) continue;
    // Its parent has no folder here yet, unless the folder went meanwhile.
    auto now = store_->GetNodeByInode(d.Inode);
    if (now && now->IsDir && isForeign(p, now->GDriveID)) ++left;
  }
  return left;
}

void Daemon::noteMovedFolder(const std::string& id) {
  std::lock_guard lock(movedListMu_);
  auto list = LoadList(*store_, kMovedFoldersKey);
  if (std::find(list.begin(), list.end(), id) != list.end()) return;
  list.push_back(id);
  SaveList(*store_, kMovedFoldersKey, list);
}

bool Daemon::retireMovedFolders(const base::Context& ctx, gdrive::Provider& p) {
  std::vector<std::string> list;
  {
    std::lock_guard lock(movedListMu_);
    list = LoadList(*store_, kMovedFoldersKey);
  }
  if (list.empty()) return false;
  // Copies the drive still has to take out of a folder: the files the move
  // has not carried over yet, the retired ones whose delete waits and the
  // folders of this list not retired yet. A file of the drive's kept in
  // this cloud (left there by a switch back before it moved) stays, and so
  // does its folder.
  std::unordered_set<std::string> queued;
  if (auto ops = store_->ListPendingCloudOps(kCloudOpsPerPass)) {
    for (const auto& op : *ops)
      if (op.OpType == db::OpDelete) queued.insert(op.GDriveID);
  }
  const std::unordered_set<std::string> listed(list.begin(), list.end());
  auto oursStill = [&](const gdrive::RemoteFile& f) {
    if (queued.contains(f.ID) || listed.contains(f.ID)) return true;
    auto n = store_->GetNodeByGDriveID(f.ID);
    if (!n) return !n.error().Is(db::ErrNotFound);
    return isForeign(p, f.ID);
  };
  std::unordered_set<std::string> done;
  bool waits = false;
  // Made parents first, so the deepest go first.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const std::string& id = *it;
    if (ctx.Done()) break;
    if (!isForeign(p, id)) {
      // The chosen cloud's own again after a switch back and forth: in use
      // while a node names it, else a leftover of the earlier stay there
      // (a sign-out and sign-in made the drive folder anew), retired as
      // the other cloud's.
      auto holder = store_->GetNodeByGDriveID(id);
      if (holder || !holder.error().Is(db::ErrNotFound)) {
        if (holder) done.insert(id);
        continue;
      }
    }
    if (!p.CanReach(id)) continue;
    auto children = p.ListFolderFiles(ctx, id);
    if (!children) {
      if (children.error().kind() == base::ErrorKind::kNotFound) done.insert(id);
      continue;
    }
    bool waiting = false, staying = false;
    for (const auto& c : *children) {
      if (c.Trashed) continue;
      if (oursStill(c)) {
        waiting = true;
      } else {
        staying = true;
      }
    }
    // Something that stays there (put there from elsewhere, or kept in this
    // cloud): the folder stays, and is no longer the drive's to retire.
    if (staying) {
      done.insert(id);
      continue;
    }
    // Tried again at a later pass, once the copies in it have gone.
    if (!waiting) {
      if (auto s = p.DeleteFile(ctx, id); s) {
        done.insert(id);
        continue;
      }
    }
    waits = true;
  }
  std::lock_guard lock(movedListMu_);
  auto now = LoadList(*store_, kMovedFoldersKey);
  std::erase_if(now, [&](const std::string& id) { return done.contains(id); });
  SaveList(*store_, kMovedFoldersKey, now);
  return waits;
}

base::Status Daemon::moveOneFile(const base::Context& ctx, gdrive::Provider& p, const std::string& rootID,
                                 int64_t inode) {
  auto got = store_->GetNodeByInode(inode);
  if (!got) return got.error().Is(db::ErrNotFound) ? base::Status{} : base::Fail(got.error());
  const db::Node n = *got;
  // Changed in the drive (the upload pass sends it) or moved meanwhile.
  if (n.IsDir || n.State == db::StateDirty || !isForeign(p, n.GDriveID)) return {};
  auto parent = cloudParentOf(p, n.ParentID, rootID);
  if (!parent) return base::Fail("its folder has not been made in the new cloud yet", base::ErrorKind::kUnavailable);
  if (n.MD5Hash.empty()) return base::Fail("no MD5 recorded to check the copy against");

  // Its bytes, here: the local copy, or a download from where it is. Both
  // travel without the inode's lock, as an upload does, so opening or
  // removing the file never waits for a transfer; what went up is judged
  // by its MD5 and the node is changed only if it still is what was read.
  std::string source = n.LocalBlob;
  std::string temp;
  auto cleanup = [&] {
    if (!temp.empty()) ::unlink(temp.c_str());
  };
  if (n.State == db::StateCloudOnly || !Stamp(n.LocalBlob).exists) {
    temp = cfg_->Get()->CacheDir + "/.move-" + std::to_string(n.Inode);
    ::unlink(temp.c_str());
    if (auto s = p.DownloadFile(ctx, n.GDriveID, temp, nullptr); !s) {
      cleanup();
      return base::Fail(s.error().Wrap("download"));
    }
    source = temp;
  }

  auto sent = uploadWhileHashing(ctx, p, source, n.Name, *parent, "", nullptr);
  cleanup();
  if (!sent) {
    // The local copy may have gone (evicted) while it was read.
    if (source == n.LocalBlob && !Stamp(n.LocalBlob).exists) {
      return base::Fail("its local copy went while it was read", base::ErrorKind::kUnavailable);
    }
    return base::Fail(sent.error().Wrap("upload"));
  }
  const std::string newID = sent->upload.FileID;
  auto dropNew = [&] {
    if (!newID.empty()) retireCopy(ctx, p, newID);
  };
  if (!sent->localMD5 || *sent->localMD5 != n.MD5Hash) {
    dropNew();
    auto cur = store_->GetNodeByInode(n.Inode);
    if (!cur || cur->State == db::StateDirty || cur->MD5Hash != n.MD5Hash || cur->GDriveID != n.GDriveID) return {};
    // The file is as it was: its local copy was read while it came or went.
    return base::Fail("its local copy changed while it was read", base::ErrorKind::kUnavailable);
  }
  if (!sent->upload.MD5Checksum.empty() && sent->upload.MD5Checksum != n.MD5Hash) {
    dropNew();
    return base::Fail(
        base::Sprintf("md5 mismatch: local=%s remote=%s", n.MD5Hash.c_str(), sent->upload.MD5Checksum.c_str()));
  }
  // A write landing meanwhile makes the node DIRTY; the statement then
  // changes nothing and the new copy goes.
  base::Result<bool> swapped = false;
  {
    InodeGuard guard(*this, n.Inode);
    swapped = store_->ReplaceCloudID(n.Inode, n.GDriveID, newID, n.MD5Hash);
  }
  if (!swapped || !*swapped) {
    dropNew();
    return swapped ? base::Status{} : base::Fail(swapped.error());
  }
  noteCopyRecorded(n.Inode);
  retireCopy(ctx, p, n.GDriveID);
  return {};
}

PassResult Daemon::RunProviderMove(const base::Context& ctx) {
  std::lock_guard one(moveMu_);
  auto p = connectedProvider();
  if (!p) return {0, base::Error(kErrNotConnected)};
  const std::string home = p->Name();

  // What still lives in the other cloud, from the store alone. Files
  // changed in the drive are the upload pass's; they only keep the move
  // from counting as finished.
  std::vector<db::Node> files;
  int64_t pendingUploads = 0;
  bool foreignFolders = false;
  for (int64_t after = 0;;) {
    auto page = store_->ListCloudNodes(after, kScanPage);
    if (!page) return {0, page.error()};
    for (const auto& n : *page) {
      if (!isForeign(*p, n.GDriveID)) continue;
      if (n.IsDir) {
        foreignFolders = true;
      } else if (n.State == db::StateDirty) {
        ++pendingUploads;
      } else {
        files.push_back(n);
      }
    }
    if (static_cast<int64_t>(page->size()) < kScanPage) break;
    after = page->back().Inode;
  }
  const bool movedFoldersLeft = !LoadList(*store_, kMovedFoldersKey).empty();
  if (files.empty() && !foreignFolders && pendingUploads == 0 && !movedFoldersLeft) {
    moveRetry_ = 0ms;
    auto now = providerFn_ ? providerFn_() : nullptr;
    if (now && now->Name() == home) moveCheck_ = false;
    return {};
  }

  auto root = ensureCloudRoot(ctx, *p);
  if (!root) return {0, root.error()};
  int foldersLeft = foreignFolders ? recreateForeignFolders(ctx, *p, *root) : 0;

  PassResult result;
  bool retrySoon = foldersLeft > 0;
  if (!files.empty()) {
    const std::string dest = CloudWords(home);
    const std::string from = CloudWords(home == "gdrive" ? "simulated" : "gdrive");
    std::string started = base::Sprintf("Moving %zu file%s from %s to %s", files.size(),
                                         files.size() == 1 ? "" : "s", from.c_str(), dest.c_str());
    if (moveAnnounced_ != home) {
      moveAnnounced_ = home;
      report("sync", "/", started, 0, true);
    }
    size_t done = 0;
    for (const auto& n : files) {
      if (ctx.Done()) break;
      // The user switched again: the next pass moves toward the new choice.
      auto now = providerFn_ ? providerFn_() : nullptr;
      if (!now || now->Name() != home) break;
      if (!p->CanReach(n.GDriveID)) {
        result.error = base::Error(base::Sprintf("%s cannot be read where it is now", n.Path.c_str()));
        continue;
      }
      auto s = moveOneFile(ctx, *p, *root, n.Inode);
      ++done;
      int pct = static_cast<int>(done * 100 / files.size());
      if (s) {
        ++result.count;
        report("sync", n.Path,
               base::Sprintf("Moving files to %s (%zu of %zu)", dest.c_str(), done, files.size()), n.Size, false,
               pct);
        continue;
      }
      result.error = s.error();
      if (s.error().kind() == base::ErrorKind::kUnavailable) retrySoon = true;
      if (s.error().kind() != base::ErrorKind::kUnavailable) {
        report("error", n.Path,
               base::Sprintf("Moving %s to %s failed: %s", n.Name.c_str(), dest.c_str(), s.error().message().c_str()),
               n.Size, true);
      }
    }
  }

  if (result.ok() && foldersLeft == 0 && pendingUploads == 0 &&
      static_cast<size_t>(result.count) == files.size()) {
    const bool foldersWait = retireMovedFolders(ctx, *p);
    if (moveAnnounced_ == home) {
      moveAnnounced_.clear();
      report("sync", "/", base::Sprintf("Every file is now kept in %s", CloudWords(home).c_str()), 0, true, 100);
    }
    if (foldersWait) {
      retrySoon = true;
    } else {
      // Nothing of the other cloud is left to look for until the next
      // switch (or sign-in, which reaches the folders out of reach now).
      auto now = providerFn_ ? providerFn_() : nullptr;
      if (now && now->Name() == home) moveCheck_ = false;
    }
  }
  // A file that met a passing state goes again soon, then less and less
  // often while it keeps failing.
  moveRetry_ = retrySoon ? std::min(moveRetry_ == 0ms ? 1000ms : moveRetry_ * 2,
                                    std::chrono::duration_cast<std::chrono::milliseconds>(opts_.movePeriod))
                         : 0ms;
  return result;
}

void Daemon::moveLoop(std::stop_token stop) {
  base::Context ctx = base::Context::Background().WithStop(stop);
  while (!stop.stop_requested()) {
    std::chrono::milliseconds wait = opts_.movePeriod;
    {
      std::lock_guard one(moveMu_);
      if (moveRetry_ > 0ms) wait = moveRetry_;
    }
    (void)moveTrigger_.ReceiveFor(wait, stop);
    if (stop.stop_requested()) break;
    if (moveCheck_) (void)RunProviderMove(ctx);
  }
}

}  // namespace halvora::tiering

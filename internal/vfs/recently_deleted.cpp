// Recently Deleted: a file removed from the drive stays restorable for the
// keep period. A file whose newest contents exist only here keeps its blob,
// moved into the cache's private "deleted" folder under the entry's id; a
// file the cloud holds as it is lives on in the cloud's trash. Every step
// is ordered so that a failure leaves the file where it was rather than
// nowhere.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/files.h"
#include "base/log.h"
#include "macos/platform.h"
#include "base/sync/wait_refusal.h"
#include "fusemount/hidden_names.h"
#include "vfs/junk.h"
#include "vfs/space_reserve.h"
#include "vfs/unified_fs.h"

namespace halvora::vfs {

namespace {

// Makes a kept copy private through a descriptor of the file itself: a
// mode set by path would land on whatever a link there leads to.
void KeepPrivate(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  ::close(fd);
}

constexpr std::array<std::string_view, 5> kTempPrefixes = {"~$", ".~", "#", ".#", ".sb-"};
constexpr std::array<std::string_view, 8> kTempSuffixes = {".tmp", ".temp", ".swp", ".swx",
                                                           ".crdownload", ".part", ".download", "~"};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Exists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

std::string Dir(const std::string& path) {
  auto i = path.find_last_of('/');
  if (i == std::string::npos || i == 0) return "/";
  return path.substr(0, i);
}

std::string Base(const std::string& path) {
  auto i = path.find_last_of('/');
  return i == std::string::npos ? path : path.substr(i + 1);
}

}  // namespace

bool WorthKeeping(const db::Node& node) {
  if (node.IsDir || node.Size == 0) return false;
  if (IsMacOSJunk(node.Path)) return false;
  std::string name = Lower(node.Name.empty() ? Base(node.Path) : node.Name);
  for (auto p : kTempPrefixes) {
    if (name.starts_with(p)) return false;
  }
  for (auto s : kTempSuffixes) {
    if (name.ends_with(s)) return false;
  }
  return true;
}

std::string RestoredName(const std::string& path, const std::function<bool(const std::string&)>& taken) {
  if (!taken(path)) return path;
  std::string base = path, ext;
  auto slash = path.find_last_of('/');
  auto dot = path.find_last_of('.');
  size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  // ".env" is a name, not an extension of an empty name.
  if (dot != std::string::npos && dot > nameStart) {
    base = path.substr(0, dot);
    ext = path.substr(dot);
  }
  std::string candidate = base + " (restored)" + ext;
  for (int i = 2; taken(candidate); ++i) {
    candidate = base + " (restored " + std::to_string(i) + ")" + ext;
  }
  return candidate;
}

// ---- discard

base::Status UnifiedFS::Discard(const db::Node& given) {
  // Serialised with hydration, upload and eviction of the file, and decided
  // on its current state: a download finishing or an eviction made since
  // the caller looked changes where the contents are.
  // A caller that must not wait (see base/sync/wait_refusal.h) gives up
  // while a download or an upload holds the file.
  if (base::WaitsRefused() && !inodeLocks_.TryLock(given.Inode)) {
    base::Refuse();
    return base::Fail(given.Path + ": busy", base::ErrorKind::kUnavailable);
  }
  if (!base::WaitsRefused()) LockInode(given.Inode);
  InodeLock held(*this, given.Inode, InodeLock::kAlreadyHeld);
  auto current = store_->GetNodeByInode(given.Inode);
  if (!current) return base::Fail(current.error());
  const db::Node& node = *current;

  const bool localOnly = node.GDriveID.empty() || node.State == db::StateDirty;
  const std::string blob = node.IsDir ? std::string() : node.LocalBlob;
  std::string kept;  // where the blob went inside "deleted"
  int64_t rowID = 0;

  // On a full disk the store has no room to note the removal: the room kept
  // aside for that is given back first.
  auto cfg = Config();
  const macos::DiskUsageInfo du = macos::CurrentPlatform()->disk_usage(cfg->CacheDir);
  const bool diskFull = du.TotalBytes > 0 && (du.FreePercent < std::max<double>(cfg->MinFreeDiskPercent, 1.0) ||
                                              du.FreeBytes < static_cast<uint64_t>(SpaceReserve::kReleaseBelow));
  SpaceReserve& reserve = SpaceReserve::For(cfg->CacheDir);
  reserve.ReleaseIfShort();
  // A file the cloud holds as it is (verified, as eviction requires) is
  // restored from the cloud, so its local copy goes first: on a full disk
  // the space comes back before the store needs any to note the removal.
  bool blobFreed = false;
  if (!node.IsDir && node.State == db::StateSynced && !node.GDriveID.empty() && !node.MD5Hash.empty() &&
      !blob.empty()) {
    blobFreed = ::unlink(blob.c_str()) == 0 || errno == ENOENT;
  }

  // The entry's name: a hidden file's is the one it was removed under, as
  // its hiding rename recorded it; it keeps none when that is unknown. A
  // file hidden for its removal keeps its entry whatever took that name
  // since. One hidden because another file was renamed over it (or by a
  // mount program that did not say why) keeps none when the name is taken
  // again by the time of its last close: it was overwritten, not deleted.
  db::Node entry = node;
  bool keep = true;
  if (fusemount::IsHiddenName(node.Name)) {
    std::string from = store_->RemovedFrom(node.Inode).value_or(std::string());
    keep = !from.empty() && (fusemount::IsHiddenForRemoval(node.Name) || !store_->GetNodeByPath(from));
    entry.Path = from;
    entry.Name = Base(from);
  }

  if (keep && WorthKeeping(entry)) {
    db::DeletedFile row;
    row.Path = entry.Path;
    row.Name = entry.Name;
    row.Size = node.Size;
    row.Mode = node.Mode;
    row.Mtime = node.Mtime;
    row.GDriveID = node.GDriveID;
    row.MD5Hash = node.MD5Hash;
    row.DeletedAt = NowUnix();
    auto id = store_->InsertDeleted(row);
    if (!id) {
      // Without an entry the local contents would have nowhere to go.
      if (localOnly && Exists(blob)) return base::Fail(id.error().Wrap("keep " + node.Path));
    } else {
      rowID = *id;
    }

    if (rowID != 0 && localOnly && !blob.empty()) {
      std::string dir = store_->DeletedBlobDir();
      std::string dest = base::JoinPath(dir, std::to_string(rowID));
      auto fail = [&](const base::Error& e) -> base::Status {
        (void)store_->DropDeleted(rowID);
        return base::Fail(e.Wrap("keep " + node.Path));
      };
      if (auto s = base::MakeDirs(dir, 0700); !s) return fail(s.error());
      if (::rename(blob.c_str(), dest.c_str()) == 0) {
        KeepPrivate(dest);
        if (auto s = store_->SetDeletedBlob(rowID, dest); !s) {
          ::rename(dest.c_str(), blob.c_str());
          return fail(s.error());
        }
        kept = dest;
      } else if (errno != ENOENT) {
        return fail(base::Error::FromErrno("rename " + blob + " " + dest, errno));
      } else if (node.GDriveID.empty()) {
        // No blob and no cloud copy: nothing is left to restore.
        (void)store_->DropDeleted(rowID);
        rowID = 0;
      }
    }
  }

  // Queued in the row's own transaction: a queued delete of a cloud id that
  // some node still holds is taken for a restore and skipped, and a crash
  // between the two would leave the cloud copy with nothing to remove it.
  std::vector<db::CloudOp> then;
  if (!node.GDriveID.empty()) then.push_back(db::CloudDeleteOf(node));
  if (auto s = store_->DeleteNode(node.Inode, then); !s) {
    // The node stays: put its blob back and forget the entry. One whose
    // local copy is already gone is the cloud's alone now.
    if (!kept.empty()) ::rename(kept.c_str(), blob.c_str());
    if (blobFreed) (void)store_->MarkCloudOnly(node.Inode);
    if (rowID != 0) (void)store_->DropDeleted(rowID);
    return s;
  }
  if (kept.empty() && !blobFreed && !blob.empty() && ::unlink(blob.c_str()) != 0 && errno != ENOENT) {
    base::Logf("remove blob %s: %s", blob.c_str(), std::strerror(errno));
  }
  if (!kept.empty() && diskFull) {
    // The user deleted on a full disk and no space came back: say why, and how.
    std::string msg = base::Sprintf(
        "%s went to Recently Deleted but still takes its space on this disk: the cloud has no copy of it yet. "
        "Purge it there to free the space.",
        entry.Name.c_str());
    if (auto s = store_->LogActivity("error", entry.Path, msg, node.Size); !s) {
      base::Logf("activity log: %s", s.error().message().c_str());
    }
    publish("error", entry.Path, msg, 0, node.Size);
  }
  reserve.RestoreIfRoomy();
  return {};
}

// ---- restore

base::Result<db::Node> UnifiedFS::ensureFolder(const std::string& path) {
  std::string p = db::NormalizePath(path);
  auto got = store_->GetNodeByPath(p);
  if (got) {
    if (got->IsDir) return *got;
    return base::Fail(p + " is a file now", base::ErrorKind::kNotDir);
  }
  if (p == "/" || p.empty()) {
    db::Node root;
    root.Inode = db::RootInode;
    root.Path = "/";
    root.IsDir = true;
    return root;
  }
  if (!got.error().Is(db::ErrNotFound)) return base::Fail(got.error());
  auto parent = ensureFolder(Dir(p));
  if (!parent) return parent;
  db::Node dir;
  dir.ParentID = parent->Inode;
  dir.Name = Base(p);
  dir.Path = p;
  dir.IsDir = true;
  dir.Mode = 0755;
  dir.State = std::string(db::StateDirty);
  return store_->CreateNode(dir);
}

std::string UnifiedFS::restoreTarget(const std::string& path) {
  // A failing lookup counts as free: the node's creation then reports the
  // store's error instead of the search running on for ever.
  return RestoredName(db::NormalizePath(path),
                      [this](const std::string& p) { return store_->GetNodeByPath(p).has_value(); });
}

void UnifiedFS::announceRestore(const db::Node& n) {
  std::string msg = "Restored " + n.Name;
  if (auto s = store_->LogActivity("restore", n.Path, msg, n.Size); !s) {
    base::Logf("activity log: %s", s.error().message().c_str());
  }
  publish("restore", n.Path, msg, 0, n.Size);
}

base::Result<db::Node> UnifiedFS::restoreLocal(const db::DeletedFile& row, db::Node n) {
  n.State = std::string(db::StateDirty);
  // Only a plain file becomes the drive's copy: a link there would have the
  // drive serve, and later overwrite, whatever it leads to.
  if (struct stat st; ::lstat(row.Blob.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Fail(base::Sprintf("the kept copy %s is not a plain file", row.Blob.c_str()));
  }
  if (auto s = base::MakeDirs(store_->BlobsDir(), 0700); !s) {
    return base::Fail(s.error());
  }
  // The kept copy moves into place inside the transaction that makes the
  // row: a row of unsent changes seen without its bytes is taken by the
  // upload pass for a crash's leftover and removed, and the copy moved in
  // after that would belong to nothing.
  std::string moved_to;
  auto made = store_->CreateNode(n, [&](const db::Node& row_made) -> base::Status {
    const std::string blob = store_->BlobPathOf(row_made);
    if (::rename(row.Blob.c_str(), blob.c_str()) != 0) return base::FailErrno("rename " + row.Blob + " " + blob, errno);
    moved_to = blob;
    return {};
  });
  if (!made) {
    // The commit failed after the move: the copy goes back where the entry
    // says it is.
    if (!moved_to.empty() && ::rename(moved_to.c_str(), row.Blob.c_str()) != 0) {
      base::Logf("put back %s: %s", row.Blob.c_str(), std::strerror(errno));
    }
    return made;
  }
  if (auto s = store_->DropDeleted(row.ID); !s) {
    base::Logf("drop Recently Deleted entry %lld: %s", static_cast<long long>(row.ID), s.error().message().c_str());
  }
  announceRestore(*made);
  return made;
}

base::Result<db::Node> UnifiedFS::restoreFromCloud(const base::Context& ctx, const db::DeletedFile& row, db::Node n,
                                                   const db::Node& folder, gdrive::Provider& p) {
  n.State = std::string(db::StateCloudOnly);
  n.GDriveID = row.GDriveID;
  n.MD5Hash = row.MD5Hash;

  db::Node made;
  {
    // A queued delete of this file either ran before (the file is in the
    // trash and comes out below) or runs after, sees the node and skips.
    base::KeyedMutex::Guard g(&cloudIDLocks_, row.GDriveID);
    auto created = store_->CreateNode(n);
    if (!created) return created;
    made = *created;
    auto s = p.RestoreFile(ctx.WithTimeout(opts_.cloudCallLimit), row.GDriveID);
    if (!s) {
      // The queued delete stays, so a file that never reached the trash
      // still goes there.
      (void)store_->DeleteNode(made.Inode);
      return base::Fail(s.error().Wrap("the cloud couldn\u2019t restore it"));
    }
    if (auto c = store_->CancelCloudOps(row.GDriveID, db::OpDelete); !c) {
      base::Logf("cancel cloud delete of %s: %s", row.Path.c_str(), c.error().message().c_str());
    }
  }

  db::CloudOp op;
  op.OpType = std::string(db::OpMove);
  op.Inode = made.Inode;
  op.GDriveID = row.GDriveID;
  op.SrcPath = made.Path;
  op.DstPath = made.Path;
  op.ParentGDriveID = folder.GDriveID;
  op.NewName = made.Name;
  if (auto s = store_->EnqueueCloudOp(op); !s) {
    base::Logf("queue cloud move of %s: %s", made.Path.c_str(), s.error().message().c_str());
  }
  if (auto s = store_->DropDeleted(row.ID); !s) {
    base::Logf("drop Recently Deleted entry %lld: %s", static_cast<long long>(row.ID), s.error().message().c_str());
  }
  announceRestore(made);
  return made;
}

base::Result<db::Node> UnifiedFS::RestoreDeleted(const base::Context& ctx, int64_t id) {
  // Two restores of one entry (a double click) would make two nodes.
  base::KeyedMutex::Guard entry(&entryLocks_, std::to_string(id));
  auto row = store_->GetDeleted(id);
  if (!row) return base::Fail(kErrDeletedGone, base::ErrorKind::kNotFound);

  bool localCopy = !row->Blob.empty() && Exists(row->Blob);
  auto p = Provider();
  if (!localCopy) {
    if (row->GDriveID.empty()) return base::Fail(kErrNoCopyLeft, base::ErrorKind::kNotFound);
    if (!p || !p->CanReach(row->GDriveID)) return base::Fail(kErrConnectToRestore, base::ErrorKind::kUnavailable);
  }

  auto folder = ensureFolder(Dir(db::NormalizePath(row->Path)));
  if (!folder) return base::Fail(folder.error());

  std::string target = restoreTarget(row->Path);
  db::Node n;
  n.ParentID = folder->Inode;
  n.Name = Base(target);
  n.Path = target;
  n.Size = row->Size;
  n.Mode = row->Mode == 0 ? 0644 : row->Mode;
  n.Mtime = row->Mtime;

  if (localCopy) return restoreLocal(*row, std::move(n));
  return restoreFromCloud(ctx, *row, std::move(n), *folder, *p);
}

// ---- purge and expiry

base::Status UnifiedFS::PurgeDeleted(const base::Context& ctx, int64_t id) {
  base::KeyedMutex::Guard entry(&entryLocks_, std::to_string(id));
  auto row = store_->GetDeleted(id);
  if (!row) {
    // Counted as purged, an id that is not there would tell the user that
    // a cloud copy went when nothing was done to it.
    if (row.error().Is(db::ErrNoRows)) return base::Fail(kErrDeletedGone, base::ErrorKind::kNotFound);
    return base::Fail(row.error());
  }
  if (!row->GDriveID.empty()) {
    auto p = Provider();
    if (p && p->CanReach(row->GDriveID)) {
      base::KeyedMutex::Guard g(&cloudIDLocks_, row->GDriveID);
      // A purge deletes the cloud copy wherever it is, trash or not; one
      // that a file of the drive holds again is that file's, not this
      // entry's.
      auto holder = store_->GetNodeByGDriveID(row->GDriveID);
      if (!holder && !holder.error().Is(db::ErrNotFound)) return base::Fail(holder.error());
      if (!holder) {
        if (auto s = p->PurgeFile(ctx.WithTimeout(opts_.cloudCallLimit), row->GDriveID); !s) return s;
      }
      // A delete still queued for a file that no longer exists would fail
      // at every pass from now on.
      (void)store_->CancelCloudOps(row->GDriveID, db::OpDelete);
    }
  }
  if (!row->Blob.empty()) ::unlink(row->Blob.c_str());
  return store_->DropDeleted(id);
}

int UnifiedFS::ExpireDeleted() {
  auto cutoff = now() - std::chrono::hours(24) * opts_.keepDeletedDays;
  int64_t before = std::chrono::duration_cast<std::chrono::seconds>(cutoff.time_since_epoch()).count();
  if (before <= 0) return 0;  // the store reads 0 as "no cut-off"
  auto rows = store_->ListDeleted(before);
  if (!rows) return 0;
  for (const auto& r : *rows) {
    if (!r.Blob.empty()) ::unlink(r.Blob.c_str());
    (void)store_->DropDeleted(r.ID);
  }
  return static_cast<int>(rows->size());
}

}  // namespace halvora::vfs

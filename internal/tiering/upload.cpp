// The upload pass: find the drive's cloud root, carry out queued cloud
// operations, create folders that have no cloud copy yet, then upload every
// changed file whose writes have settled, each verified by MD5.
//
// Writes through the drive do not take the inode lock, so a file can change
// while its upload runs. The file is marked synced only when neither its
// record nor its blob moved since the upload began; otherwise it goes back
// to DIRTY (keeping the new cloud id, so the next upload replaces the same
// cloud file) and the next pass sends the newer contents. Without that a
// write landing mid-upload would be marked synced with the old contents and
// could then be evicted, losing it.
//
// Nor is the inode lock held while the bytes travel: a remove of the file
// goes ahead meanwhile, and the upload, finding its node gone (or its cloud
// copy changed hands), takes back the cloud file it made.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <stop_token>
#include <memory>
#include <vector>

#include "base/log.h"
#include "base/sync/sleep.h"
#include "gdrive/file_md5.h"
#include "tiering/internal.h"

namespace halvora::tiering {
namespace {

// Files from this size up are hashed beside their upload, not after it.
constexpr int64_t kHashBesideBytes = 1 << 20;

}  // namespace

base::Result<std::string> computeFileMD5(const std::string& path, const std::stop_token& stop) {
  auto d = gdrive::DigestFile(path, stop);
  if (!d) return base::Fail(d.error());
  return std::move(d->md5);
}

base::Result<HashedUpload> uploadWhileHashing(const base::Context& ctx, gdrive::Provider& p,
                                              const std::string& path, const std::string& name,
                                              const std::string& parentID, const std::string& existingID,
                                              const gdrive::ProgressFn& progress) {
  // A provider that hashes what it sends saves reading the file again. For
  // the others a large file is hashed on a second thread while it goes; a
  // small one after, on this thread: a thread per file cost more than
  // reading a small file a second time from the page cache.
  // An upload refused at once (no room at the cloud) ends the digest too,
  // rather than waiting for it to read a file of gigabytes to its end.
  std::stop_source digestStop;
  std::stop_callback followStop(ctx.stop, [&digestStop] { digestStop.request_stop(); });
  std::future<base::Result<std::string>> digest;
  if (!p.SendsMD5()) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_size >= kHashBesideBytes) {
      digest = std::async(std::launch::async,
                          [path, stop = digestStop.get_token()] { return computeFileMD5(path, stop); });
    }
  }
  auto up = p.UploadFile(ctx, path, name, parentID, existingID, progress);
  if (!up) {
    digestStop.request_stop();
    return base::Fail(up.error());
  }
  if (digest.valid()) return HashedUpload{std::move(*up), digest.get()};
  if (!up->SentMD5.empty()) {
    std::string md5 = up->SentMD5;
    return HashedUpload{std::move(*up), std::move(md5)};
  }
  return HashedUpload{std::move(*up), computeFileMD5(path, ctx.stop)};
}

base::Result<std::string> Daemon::ensureCloudRoot(const base::Context& ctx, gdrive::Provider& p) {
  std::lock_guard lock(mu_);
  if (!rootFolder_.empty()) return rootFolder_;
  std::string key = kRootFolderKeyPrefix + p.Name();
  if (auto stored = store_->GetKV(key); stored && !stored->empty()) {
    rootFolder_ = *stored;
    (void)store_->SetGDriveID(db::RootInode, rootFolder_);
    return rootFolder_;
  }
  auto id = p.EnsureRootFolder(ctx, cfg_->Get()->GDriveRootFolder);
  if (!id) return base::Fail(id.error());
  rootFolder_ = *id;
  (void)store_->SetKV(key, rootFolder_);
  (void)store_->SetGDriveID(db::RootInode, rootFolder_);
  return rootFolder_;
}

PassResult Daemon::RunUploadPass(const base::Context& ctx, bool ignoreDebounce) {
  return uploadPass(ctx, ignoreDebounce, false);
}

// The store has one writer, and each commit of the pass also empties the
// page cache of the connection serving the drive: beside a program making
// files as fast as it can, a pass sending file after file cut its rate by
// two fifths. Sending waits while the drive is in use, and catches up in the
// program's pauses.
void Daemon::giveWayToDrive(const base::Context& ctx) {
  if (!fs_ || opts_.giveWayMax <= 0ms) return;
  const auto until = std::chrono::steady_clock::now() + opts_.giveWayMax;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const auto quietAt = fs_->LastDriveUse() + opts_.giveWayQuiet;
    if (quietAt <= now || until <= now) return;
    if (!base::SleepFor(ctx.stop, std::min(quietAt, until) - now)) return;
  }
}

PassResult Daemon::uploadPass(const base::Context& ctx, bool ignoreDebounce, bool giveWay) {
  auto cfg = cfg_->Get();
  auto p = connectedProvider();
  if (!p) return {0, base::Error(kErrNotConnected)};

  auto root = ensureCloudRoot(ctx, *p);
  if (!root) {
    std::string msg = "Cloud root folder error: " + root.error().message();
    report("error", "/", msg, 0, true);
    return {0, root.error()};
  }

  int waiting = drainCloudOps(ctx, *p, *root);

  if (auto dirs = store_->ListDirtyDirs()) {
    // Parents come first, so a parent without an id here appeared after
    // the listing; this folder follows it at the next pass.
    for (const auto& d : *dirs) {
      auto id = makeCloudFolder(ctx, *p, *root, d.Inode);
      if (!id) {
        std::string msg = base::Sprintf("Create cloud folder %s failed: %s", d.Name.c_str(),
                                        id.error().message().c_str());
        report("error", d.Path, msg, 0, true);
        return {0, id.error()};
      }
    }
  }
  // Folders still in the cloud the user switched away from are made again
  // here too, so files changed in them need not wait for the move pass.
  if (moveCheck_) {
    std::unique_lock one(moveMu_, std::try_to_lock);
    if (one.owns_lock()) (void)recreateForeignFolders(ctx, *p, *root);
  }
  // Moves into folders that had no cloud copy can go now.
  if (waiting > 0) drainCloudOps(ctx, *p, *root);

  int64_t debounce = ignoreDebounce ? 0 : cfg->DebounceSeconds;
  auto candidates = store_->ListDirtyCandidateInodes(debounce);
  if (!candidates) return {0, candidates.error()};
  if (candidates->empty()) return {};

  PassResult result;
  for (int64_t inode : *candidates) {
    if (giveWay) giveWayToDrive(ctx);
    if (ctx.Done()) break;
    if (fs_ && fs_->ActiveHandleCount(inode) > 0) continue;
    auto s = uploadSingleNode(ctx, *p, *root, inode);
    if (s) {
      ++result.count;
      std::lock_guard l(roomMu_);
      waitingForRoom_.erase(inode);
      continue;
    }
    result.error = s.error();
    // Named as the file stands now; one gone since is named by its number.
    auto n = store_->GetNodeByInode(inode);
    const std::string name = n ? n->Name : "inode " + std::to_string(inode);
    std::string msg = base::Sprintf("Upload failed for %s: %s", name.c_str(), s.error().message().c_str());
    if (s.error().kind() == base::ErrorKind::kNoSpace && n) {
      // The file stays waiting and is tried at every pass; saying so once
      // is enough until its size changes.
      std::lock_guard l(roomMu_);
      auto [at, fresh] = waitingForRoom_.try_emplace(inode, n->Size);
      if (!fresh && at->second == n->Size) continue;
      at->second = n->Size;
      msg = base::Sprintf("Upload of %s waits for room: %s", name.c_str(), s.error().message().c_str());
    }
    report("error", n ? n->Path : std::string(), msg, n ? n->Size : 0, true);
  }
  if (result.count > 0 && isUnderDiskPressure(*cfg)) TriggerEvict(false);
  return result;
}

base::Status Daemon::uploadSingleNode(const base::Context& ctx, gdrive::Provider& p, const std::string& rootID,
                                      int64_t inode) {
  // Another pass sending it is waited for, as its lock once was: a pass
  // asked for by the user ends with the file synced, whoever sent it.
  CopyClaim claim(*this, inode);

  db::Node n;
  BlobStamp before;
  std::string parentID;
  {
    InodeGuard guard(*this, inode);
    if (fs_ && fs_->ActiveHandleCount(inode) > 0) return {};

    // Another pass may have uploaded it since the listing.
    auto fresh = store_->GetNodeByInode(inode);
    if (!fresh) {
      if (fresh.error().Is(db::ErrNotFound)) return {};
      return base::Fail(fresh.error());
    }
    n = std::move(*fresh);
    if (n.IsDir || n.State != db::StateDirty) return {};

    struct stat st {};
    const bool stated = ::stat(n.LocalBlob.c_str(), &st) == 0;
    if (!stated && errno == ENOENT) {
      if (n.GDriveID.empty()) {
        (void)store_->DeleteNode(n.Inode);
      } else {
        (void)store_->MarkCloudOnly(n.Inode);
      }
      return {};
    }
    if (stated && st.st_size != n.Size) {
      // Never send bytes the store does not describe: after a write that met
      // a full disk they would pass every check as the file and fail every
      // fetch after eviction. The size is read again and the file goes with
      // the next pass.
      base::Logf("%s holds %lld bytes where %lld were recorded; it is uploaded once the two agree", n.Path.c_str(),
                 static_cast<long long>(st.st_size), static_cast<long long>(n.Size));
      if (auto s = store_->UpdateAfterWrite(n.Inode, st.st_size, n.Mtime); !s) return base::Fail(s.error());
      return {};
    }
    before = Stamp(n.LocalBlob);

    // A file whose folder has no cloud copy yet would otherwise land in the
    // cloud root; it goes once the folder exists.
    auto parent = cloudParentOf(p, n.ParentID, rootID);
    if (!parent) return {};
    parentID = std::move(*parent);
  }

  report("upload", n.Path, base::Sprintf("Uploading %s to cloud...", n.Name.c_str()), n.Size, false);
  int last = -1;
  auto progress = [&](int64_t done, int64_t total) {
    if (total <= 0) return;
    int pct = static_cast<int>(done * 100 / total);
    if (pct - last >= 5 || pct == 100) {
      last = pct;
      report("upload", n.Path, base::Sprintf("Uploading %s (%d%%)", n.Name.c_str(), pct), done, false, pct);
    }
  };
  // Sent without the inode's lock: a remove of the file goes ahead at once
  // rather than wait for the transfer (and in a folder emptied oldest first
  // while the pass sends oldest first, every remove would), and the result
  // is judged below against what the file has become.
  auto sent = uploadWhileHashing(ctx, p, n.LocalBlob, n.Name, parentID, n.GDriveID, progress);

  // A copy in the cloud the user switched away from cannot be replaced
  // there: the upload made a new one, and the old goes once the node names
  // the new, after the inode's lock is let go (declared before the guard).
  const bool madeNew = n.GDriveID.empty() || isForeign(p, n.GDriveID);
  struct Retire {
    Daemon& d;
    const base::Context& ctx;
    gdrive::Provider& p;
    std::string id;
    ~Retire() {
      if (!id.empty()) d.retireCopy(ctx, p, id);
    }
  } retireOld{*this, ctx, p, {}};
  auto namedNew = [&] {
    noteCopyRecorded(n.Inode);
    if (madeNew) retireOld.id = n.GDriveID;
  };

  InodeGuard guard(*this, n.Inode);
  // A cloud file made by this upload that no node will name is taken back.
  auto dropNewCloudFile = [&] {
    if (sent && madeNew && !sent->upload.FileID.empty()) (void)p.DeleteFile(ctx, sent->upload.FileID);
  };
  auto now = store_->GetNodeByInode(n.Inode);
  if (!now) {
    dropNewCloudFile();
    // Removed while it was sent (its blob may have gone with it, failing
    // the upload): nothing is left to record.
    if (now.error().Is(db::ErrNotFound)) return {};
    return base::Fail(now.error());
  }
  if (now->IsDir || now->State != db::StateDirty || now->GDriveID != n.GDriveID) {
    // Its cloud copy changed hands meanwhile (trashed in the cloud and kept
    // as a local file, say): this result is nobody's, and the file goes
    // again with the next pass if it still needs to.
    dropNewCloudFile();
    return {};
  }
  if (!sent) return base::Fail(sent.error());
  const gdrive::UploadResult* res = &sent->upload;
  if (!sent->localMD5) {
    dropNewCloudFile();
    return base::Fail(sent->localMD5.error().Wrap("compute md5"));
  }
  const std::string& localMD5 = *sent->localMD5;

  // The copy carries the name and folder the file had when it was sent. A
  // rename meanwhile queued no move when the file had no cloud id yet, and
  // a replaced copy takes the old name back; so the move goes into the
  // queue in the commit that records the copy, and no crash records one
  // without the other. The folder's id is read when the move runs: the
  // new folder may have none yet.
  auto moveToWhereItIs = [&](const db::Node& after) {
    std::vector<db::CloudOp> ops;
    if (after.Name == n.Name && after.ParentID == n.ParentID) return ops;
    db::CloudOp op;
    op.OpType = std::string(db::OpMove);
    op.Inode = n.Inode;
    op.GDriveID = res->FileID;
    op.SrcPath = n.Path;
    op.DstPath = after.Path;
    op.NewName = after.Name;
    ops.push_back(std::move(op));
    return ops;
  };

  if (!res->MD5Checksum.empty() && res->MD5Checksum != localMD5) {
    // The two reads of a file written to meanwhile differ; that is a write
    // racing the upload, not damage on the way. The cloud file is kept as
    // this node's, so the next pass replaces it with the newer contents.
    auto cur = store_->GetNodeByInode(n.Inode);
    if (cur && (cur->Size != n.Size || cur->Mtime != n.Mtime || Stamp(n.LocalBlob) != before)) {
      auto marked = store_->MarkSyncedLogged(
          n.Inode, res->FileID, res->MD5Checksum, store_->Now(), [](const db::Node&) { return false; }, {},
          moveToWhereItIs);
      if (!marked) {
        if (!marked.error().Is(db::ErrNotFound)) return base::Fail(marked.error());
        dropNewCloudFile();
        return {};
      }
      namedNew();
      markDirtyAgain(n.Inode, n.LocalBlob);
      base::Logf("upload of %s raced a write; it goes again with the new contents", n.Path.c_str());
      return {};
    }
    dropNewCloudFile();
    return base::Fail(
        base::Sprintf("md5 mismatch: local=%s remote=%s", localMD5.c_str(), res->MD5Checksum.c_str()));
  }
  const std::string md5 = res->MD5Checksum.empty() ? localMD5 : res->MD5Checksum;
  const std::string msg = base::Sprintf("Synced %s to cloud (MD5 verified)", n.Name.c_str());
  db::ActivityEntry logged;
  logged.EventType = "upload";
  logged.Path = n.Path;
  logged.Message = msg;
  logged.Bytes = n.Size;
  // The mark goes first and the check after it, under the store's write
  // lock: a write whose record lands after the check sets DIRTY itself, so
  // no interleaving leaves old contents synced. The activity row commits
  // with the mark, and only when the check held.
  auto held = store_->MarkSyncedLogged(
      n.Inode, res->FileID, md5, store_->Now(),
      [&](const db::Node& after) {
        return after.Size == n.Size && after.Mtime == n.Mtime && Stamp(n.LocalBlob) == before;
      },
      logged, moveToWhereItIs);
  if (!held) {
    if (held.error().Is(db::ErrNotFound)) {
      dropNewCloudFile();  // removed meanwhile: nothing left to mark
      return {};
    }
    return base::Fail(held.error());
  }
  namedNew();
  if (!*held) {
    markDirtyAgain(n.Inode, n.LocalBlob);
    base::Logf("upload of %s raced a write; it goes again with the new contents", n.Path.c_str());
    return {};
  }
  report("upload", n.Path, msg, n.Size, false, 100);
  return {};
}

void Daemon::markDirtyAgain(int64_t inode, const std::string& blob) {
  // The blob's size is the truth (writers write it before the record), so
  // the record is rewritten from it until the blob holds still across the
  // write: a writer's own update landing in between cannot be undone.
  for (int i = 0; i < 5; ++i) {
    BlobStamp now = Stamp(blob);
    auto cur = store_->GetNodeByInode(inode);
    if (!cur) return;
    (void)store_->UpdateAfterWrite(inode, now.exists ? now.size : cur->Size, cur->Mtime);
    if (Stamp(blob) == now) return;
  }
}

}  // namespace halvora::tiering

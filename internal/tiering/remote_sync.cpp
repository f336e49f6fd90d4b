// Remote change sync: bringing into the drive what appears in its cloud
// folder from elsewhere. The first pass imports the whole cloud tree; later
// passes follow the provider's change feed from a stored token.
//
// The token is read before the first import and a new one saved only once
// its changes are in, so a crash or a failed listing replays changes rather
// than skipping them; replaying is harmless because every change is
// applied only where the drive does not hold it yet, nor let go of it (a
// file removed here stays removed however late the cloud reports it; see
// db/cloud_copies.cpp). New files arrive as cloud-only stubs that hydrate
// on open. New contents of a known file turn it cloud-only with the
// cloud's size and MD5. A cloud copy sent to the trash takes its node with
// it. In both cases changes the drive has not uploaded yet win: they stay
// and upload anew.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

#include "base/log.h"
#include "tiering/internal.h"

namespace halvora::tiering {
namespace {

// Whether the cloud holds other contents than the node records. Without a
// cloud MD5 (files the cloud makes itself have none) the size is all there
// is to go by.
bool CloudContentsDiffer(const db::Node& n, const gdrive::RemoteFile& f) {
  if (f.MD5Checksum.empty()) return f.Size != n.Size;
  return ::strcasecmp(f.MD5Checksum.c_str(), n.MD5Hash.c_str()) != 0;
}

}  // namespace

base::Result<db::Node> Daemon::createFromRemote(const gdrive::RemoteFile& f, const db::Node& parent) {
  db::Node n;
  n.ParentID = parent.Inode;
  n.Name = SafeRemoteName(f.Name);
  n.Path = ChildPath(parent.Path, n.Name);
  n.IsDir = f.IsDir;
  n.Size = f.Size;
  n.MD5Hash = f.MD5Checksum;
  n.GDriveID = f.ID;
  n.Mode = f.IsDir ? 0755 : 0644;
  n.Mtime = f.ModifiedAt;
  n.Atime = f.ModifiedAt;
  n.State = std::string(f.IsDir ? db::StateSynced : db::StateCloudOnly);
  // Refused for a file the drive removed whose cloud copy the listing still
  // shows: one whose delete has not gone through yet, or the drive's own
  // last version of it seen late.
  return store_->CreateNodeFromCloud(n);
}

int64_t Daemon::importRemoteFolder(const base::Context& ctx, gdrive::Provider& p, const std::string& folderID,
                                   int64_t parentInode, const std::string& parentPath, bool* failed) {
  auto files = p.ListFolderFiles(ctx, folderID);
  if (!files) {
    *failed = true;
    return 0;
  }
  db::Node parent;
  parent.Inode = parentInode;
  parent.Path = parentPath;
  int64_t count = 0;
  for (const auto& f : *files) {
    if (ctx.Done()) {
      *failed = true;
      break;
    }
    if (f.Trashed) continue;
    auto known = store_->GetNodeByGDriveID(f.ID);
    if (known) {
      // Walked again so a folder whose listing failed last time fills in;
      // everything already known is skipped on the way.
      if (known->IsDir) count += importRemoteFolder(ctx, p, f.ID, known->Inode, known->Path, failed);
      continue;
    }
    if (!known.error().Is(db::ErrNotFound)) {
      *failed = true;
      continue;
    }
    auto created = createFromRemote(f, parent);
    if (!created) continue;  // a name already taken in the drive, say
    ++count;
    if (created->IsDir) count += importRemoteFolder(ctx, p, f.ID, created->Inode, created->Path, failed);
  }
  return count;
}

PassResult Daemon::RunDriftSync(const base::Context& ctx) {
  auto p = connectedProvider();
  if (!p) return {0, base::Error(kErrNotConnected)};
  auto root = ensureCloudRoot(ctx, *p);
  if (!root) return {0, root.error()};

  const std::string key = kChangesTokenKeyPrefix + p->Name();
  auto token = store_->GetKV(key);
  if (!token) return {0, token.error()};

  if (token->empty()) {
    // The token comes first: a change made while the tree is listed is then
    // replayed by the next pass instead of lost.
    auto start = p->GetStartPageToken(ctx);
    bool failed = false;
    int64_t count = importRemoteFolder(ctx, *p, *root, db::RootInode, "/", &failed);
    if (start && !start->empty() && !failed) (void)store_->SetKV(key, *start);
    return {count, {}};
  }

  // The copies recorded from here on are not in the batch asked for next.
  uint64_t askedAt = 0;
  {
    std::lock_guard l(sentMu_);
    askedAt = sentSeq_;
    feedReads_.insert(askedAt);
  }
  struct EndRead {
    Daemon& d;
    uint64_t at;
    ~EndRead() {
      std::lock_guard l(d.sentMu_);
      d.feedReads_.erase(d.feedReads_.find(at));
      if (d.feedReads_.empty()) d.sentAt_.clear();
    }
  } endRead{*this, askedAt};

  auto batch = p->ListChanges(ctx, *token);
  if (!batch) return {0, batch.error()};
  std::unordered_map<std::string, size_t> lastAt;
  // A report of a file's own trash (a folder's files may follow it in the
  // feed) is no new copy.
  for (size_t i = 0; i < batch->Changes.size(); ++i)
    if (!batch->Changes[i].Trashed) lastAt[batch->Changes[i].ID] = i;

  int64_t count = 0;
  // failed: a change could not be applied now; the token stays where it is
  // so the next pass sees the change again.
  bool failed = false;
  std::deque<const gdrive::RemoteFile*> fresh;
  for (size_t at = 0; at < batch->Changes.size(); ++at) {
    const auto& ch = batch->Changes[at];
    auto known = store_->GetNodeByGDriveID(ch.ID);
    if (!known && !known.error().Is(db::ErrNotFound)) {
      failed = true;
      continue;
    }
    if (ch.Trashed) {
      // Gone from the cloud for good or to its trash: should the file come
      // back from there, that is news to the drive.
      if (!known || known->Inode != db::RootInode) (void)store_->ForgetCloudCopy(ch.ID);
      if (known && known->Inode == db::RootInode) {
        // The drive itself stays; its files follow one by one if the
        // cloud reports them.
        base::Logf("the drive's cloud folder was sent to the cloud's trash; the drive keeps its files");
      } else if (known) {
        applyTrashed(*known, TrashRead{at, &lastAt, askedAt});
        ++count;
      }
      continue;
    }
    // Renames and moves of known files are not applied. A known folder is
    // walked again: its contents may be missing when the pass that brought
    // it in could not list them.
    if (!known) {
      fresh.push_back(&ch);
    } else if (known->IsDir && ch.IsDir && known->Inode != db::RootInode) {
      count += importRemoteFolder(ctx, *p, ch.ID, known->Inode, known->Path, &failed);
    } else if (!known->IsDir && !ch.IsDir) {
      switch (applyNewVersion(*known, ch)) {
        case NewVersion::kApplied:
          ++count;
          break;
        case NewVersion::kRetry:
          failed = true;
          break;
        case NewVersion::kUnchanged:
          break;
      }
    }
  }

  // A folder and its files can arrive in any order within one batch, so
  // new entries are placed in rounds until no more find their parent.
  for (bool progress = true; progress && !fresh.empty();) {
    progress = false;
    for (size_t i = fresh.size(); i-- > 0;) {
      const gdrive::RemoteFile& ch = *fresh.front();
      fresh.pop_front();
      if (ch.ParentID.empty()) continue;
      base::Result<db::Node> parent = ch.ParentID == *root ? store_->GetNodeByInode(db::RootInode)
                                                           : store_->GetNodeByGDriveID(ch.ParentID);
      if (!parent) {
        if (parent.error().Is(db::ErrNotFound)) {
          fresh.push_back(&ch);
        } else {
          failed = true;
        }
        continue;
      }
      progress = true;
      if (store_->GetNodeByGDriveID(ch.ID)) continue;  // came in with its folder
      auto created = createFromRemote(ch, *parent);
      if (!created) continue;
      std::string msg = base::Sprintf("Discovered remote file %s (0 B local stub)", ch.Name.c_str());
      report("sync", created->Path, msg, ch.Size, true);
      ++count;
      // A folder moved in from elsewhere brings its files without a change
      // of their own.
      if (created->IsDir) count += importRemoteFolder(ctx, *p, ch.ID, created->Inode, created->Path, &failed);
    }
  }
  // Whatever is left lives outside the drive's folder.

  if (!failed && !batch->NewStartToken.empty()) (void)store_->SetKV(key, batch->NewStartToken);
  return {count, {}};
}

Daemon::NewVersion Daemon::applyNewVersion(const db::Node& node, const gdrive::RemoteFile& f) {
  if (!CloudContentsDiffer(node, f)) return NewVersion::kUnchanged;
  InodeGuard guard(*this, node.Inode);
  auto cur = store_->GetNodeByInode(node.Inode);
  if (!cur) return cur.error().Is(db::ErrNotFound) ? NewVersion::kUnchanged : NewVersion::kRetry;
  // Local changes not uploaded yet win: their upload replaces the cloud
  // copy. The node may also have been uploaded or hydrated meanwhile.
  if (cur->IsDir || cur->GDriveID != f.ID || cur->State == db::StateDirty || !CloudContentsDiffer(*cur, f)) {
    return NewVersion::kUnchanged;
  }
  // A program using the file keeps its copy until a later pass; pulling the
  // blob away under it would cut a read short.
  if (fs_ && fs_->ActiveHandleCount(cur->Inode) > 0) return NewVersion::kRetry;

  const int64_t mtime = f.ModifiedAt > 0 ? f.ModifiedAt : cur->Mtime;
  auto applied = store_->ApplyRemoteVersion(cur->Inode, f.Size, f.MD5Checksum, mtime);
  if (!applied) {
    base::Logf("new cloud version of %s: %s", cur->Path.c_str(), applied.error().message().c_str());
    return NewVersion::kRetry;
  }
  if (!*applied) return NewVersion::kUnchanged;  // written to since it was read
  // The record goes first: were the blob gone before it, an open in between
  // would serve nothing at all. A blob left behind is overwritten by the
  // next download.
  if (!cur->LocalBlob.empty() && std::remove(cur->LocalBlob.c_str()) != 0 && errno != ENOENT) {
    base::Logf("new cloud version of %s: remove %s: %s", cur->Path.c_str(), cur->LocalBlob.c_str(),
               std::strerror(errno));
  }
  base::Logf("%s has new contents in the cloud; they download on the next open", cur->Path.c_str());
  return NewVersion::kApplied;
}

void Daemon::noteCopyRecorded(int64_t inode) {
  std::lock_guard l(sentMu_);
  ++sentSeq_;
  if (!feedReads_.empty()) sentAt_[inode] = sentSeq_;
}

bool Daemon::madeAfterTrash(const db::Node& file, const TrashRead& read) {
  if (file.GDriveID.empty()) return false;
  // The feed lists a file at its last change: after the trash, its copy
  // (or its newest contents) came later. A file listed only as trashed
  // falls through: its copy is older than this batch.
  if (read.last) {
    if (auto it = read.last->find(file.GDriveID); it != read.last->end()) return it->second > read.at;
  }
  // Not in the batch: made before the batch's start (and the trash in it),
  // unless recorded only after the batch was asked for.
  std::lock_guard l(sentMu_);
  auto it = sentAt_.find(file.Inode);
  return it != sentAt_.end() && it->second > read.askedAt;
}

void Daemon::applyTrashed(const db::Node& node, const TrashRead& read) {
  if (node.IsDir) {
    pruneTrashedFolder(node, read);
    return;
  }
  InodeGuard guard(*this, node.Inode);
  auto cur = store_->GetNodeByInode(node.Inode);
  if (!cur) return;
  // Changed here when the trash was read, an upload holding the file may
  // since have sent those changes into the trashed copy: they are kept
  // all the same.
  if (cur->State == db::StateDirty || node.State == db::StateDirty) {
    keepAsLocal(*cur);
    return;
  }
  (void)store_->DeleteNode(cur->Inode);
  if (!cur->LocalBlob.empty()) std::remove(cur->LocalBlob.c_str());
}

bool Daemon::pruneTrashedFolder(const db::Node& folder, const TrashRead& read) {
  auto kids = store_->ListChildren(folder.Inode);
  if (!kids) return true;  // unsure what is below: keep it
  bool kept = false;
  for (const auto& c : *kids) {
    if (c.IsDir) {
      kept = pruneTrashedFolder(c, read) || kept;
      continue;
    }
    InodeGuard guard(*this, c.Inode);
    auto cur = store_->GetNodeByInode(c.Inode);
    if (!cur) continue;
    // One still being written or sent when the folder's trash was read
    // went, if its upload ended meanwhile, into a folder already in the
    // trash: the user's bytes are kept and sent again, as an unsent one's.
    if (cur->State == db::StateDirty || c.State == db::StateDirty) {
      keepAsLocal(*cur);
      kept = true;
      continue;
    }
    // One whose copy went into the folder after its trash, whichever order
    // the upload and this read ran in, was never in the folder the user
    // threw away: kept while its bytes are here, and sent again.
    if (madeAfterTrash(*cur, read) && Stamp(cur->LocalBlob).exists) {
      keepAsLocal(*cur);
      kept = true;
      continue;
    }
    (void)store_->DeleteNode(cur->Inode);
    if (!cur->LocalBlob.empty()) std::remove(cur->LocalBlob.c_str());
  }
  if (kept) {
    keepAsLocal(folder);
  } else {
    (void)store_->DeleteNode(folder.Inode);
  }
  return kept;
}

void Daemon::keepAsLocal(const db::Node& node) {
  (void)store_->SetGDriveID(node.Inode, "");
  if (!node.IsDir) markDirtyAgain(node.Inode, node.LocalBlob);
  base::Logf("cloud copy of %s was trashed; keeping the local changes to upload again", node.Path.c_str());
}

}  // namespace halvora::tiering

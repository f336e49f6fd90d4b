// Remote change sync: bringing into the drive what appears in its cloud
// folder from elsewhere. The first pass imports the whole cloud tree; later
// passes follow the provider's change feed from a stored token.
//
// The token is read before the first import and a new one saved only once
// its changes are in, so a crash or a failed listing replays changes rather
// than skipping them; replaying is harmless because ids already known are
// left alone. New files arrive as cloud-only stubs that hydrate on open. A
// cloud copy sent to the trash takes its node with it, except where the
// drive holds changes not uploaded yet: those stay and upload anew.
#include <cstdio>
#include <deque>

#include "base/log.h"
#include "tiering/internal.h"

namespace halvora::tiering {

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
  return store_->CreateNode(n);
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

  auto batch = p->ListChanges(ctx, *token);
  if (!batch) return {0, batch.error()};

  int64_t count = 0;
  bool failed = false;
  std::deque<const gdrive::RemoteFile*> fresh;
  for (const auto& ch : batch->Changes) {
    auto known = store_->GetNodeByGDriveID(ch.ID);
    if (!known && !known.error().Is(db::ErrNotFound)) {
      failed = true;
      continue;
    }
    if (ch.Trashed) {
      if (known && known->Inode == db::RootInode) {
        // The drive itself stays; its files follow one by one if the
        // cloud reports them.
        base::Logf("the drive's cloud folder was sent to the cloud's trash; the drive keeps its files");
      } else if (known) {
        applyTrashed(*known);
        ++count;
      }
      continue;
    }
    // Renames, moves and new contents of known files are not applied. A
    // known folder is walked again: its contents may be missing when the
    // pass that brought it in could not list them.
    if (!known) {
      fresh.push_back(&ch);
    } else if (known->IsDir && ch.IsDir && known->Inode != db::RootInode) {
      count += importRemoteFolder(ctx, *p, ch.ID, known->Inode, known->Path, &failed);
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

void Daemon::applyTrashed(const db::Node& node) {
  if (node.IsDir) {
    pruneTrashedFolder(node);
    return;
  }
  InodeGuard guard(*this, node.Inode);
  auto cur = store_->GetNodeByInode(node.Inode);
  if (!cur) return;
  if (cur->State == db::StateDirty) {
    keepAsLocal(*cur);
    return;
  }
  (void)store_->DeleteNode(cur->Inode);
  if (!cur->LocalBlob.empty()) std::remove(cur->LocalBlob.c_str());
}

bool Daemon::pruneTrashedFolder(const db::Node& folder) {
  auto kids = store_->ListChildren(folder.Inode);
  if (!kids) return true;  // unsure what is below: keep it
  bool kept = false;
  for (const auto& c : *kids) {
    if (c.IsDir) {
      kept = pruneTrashedFolder(c) || kept;
      continue;
    }
    InodeGuard guard(*this, c.Inode);
    auto cur = store_->GetNodeByInode(c.Inode);
    if (!cur) continue;
    if (cur->State == db::StateDirty) {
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

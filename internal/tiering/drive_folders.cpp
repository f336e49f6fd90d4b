// Drive folders made on demand for files that arrive from outside the
// drive: offloaded Mac files under "/Mac/<folder>/..." and folder archives.
//
// A folder gets its cloud folder here, parents first, whenever the cloud
// can be reached, also when the folder already existed without one: a file
// uploaded into a folder that has no cloud id would land in the cloud root,
// and no later pass would move it.
#include "base/log.h"
#include "tiering/internal.h"

namespace halvora::tiering {

// Every folder the drive makes in a cloud is made here. The loop's upload
// pass, one the user asked for, the move pass and an archive can all find
// the same folder without one at once; each making its own left one drive
// folder with several at Google, the files in one and the rest empty.
base::Result<std::string> Daemon::makeCloudFolder(const base::Context& ctx, gdrive::Provider& p,
                                                  const std::string& rootID, int64_t inode) {
  if (inode == db::RootInode) return rootID;
  CopyClaim claim(*this, inode);
  auto cur = store_->GetNodeByInode(inode);
  if (!cur) {
    if (cur.error().Is(db::ErrNotFound)) return std::string();
    return base::Fail(cur.error());
  }
  if (!cur->IsDir) return std::string();
  // Made by the pass this one waited for.
  if (!cur->GDriveID.empty() && !isForeign(p, cur->GDriveID)) return cur->GDriveID;
  auto parentID = cloudParentOf(p, cur->ParentID, rootID);
  if (!parentID) return std::string();
  auto id = p.CreateFolder(ctx, cur->Name, *parentID);
  if (!id) return base::Fail(id.error());
  if (id->empty()) return std::string();

  bool named = false;
  {
    // Recorded under the folder's lock: a remove of the folder meanwhile
    // either finds the new id and takes it to the cloud, or is seen here.
    InodeGuard guard(*this, inode);
    auto now = store_->GetNodeByInode(inode);
    if (now && now->IsDir && now->GDriveID == cur->GDriveID) {
      if (cur->GDriveID.empty()) {
        named = static_cast<bool>(store_->SetGDriveID(inode, *id));
      } else {
        auto swapped = store_->ReplaceCloudID(inode, cur->GDriveID, *id, "");
        named = swapped && *swapped;
      }
    }
  }
  if (!named) {
    retireCopy(ctx, p, *id);
    return std::string();
  }
  if (!cur->GDriveID.empty()) noteMovedFolder(cur->GDriveID);
  return *id;
}

void Daemon::ensureCloudFolder(const base::Context& ctx, gdrive::Provider* p, const std::string& rootID,
                               db::Node& folder) {
  if (!p || folder.Inode == db::RootInode) return;
  if (!folder.GDriveID.empty() && !isForeign(*p, folder.GDriveID)) return;
  // A cloud failure leaves the folder to the upload pass.
  auto id = makeCloudFolder(ctx, *p, rootID, folder.Inode);
  if (!id || id->empty()) return;
  folder.GDriveID = *id;
  folder.State = std::string(db::StateSynced);
}

base::Result<db::Node> Daemon::ensureVirtualDirPath(const base::Context& ctx, const std::string& rootID,
                                                    const std::string& dirPath) {
  const std::string path = db::NormalizePath(dirPath);
  if (path == "/") return store_->GetNodeByInode(db::RootInode);
  auto p = connectedProvider();

  auto existing = store_->GetNodeByPath(path);
  if (existing) {
    if (!existing->IsDir) return base::Fail(base::Sprintf("%s is a file, not a folder", path.c_str()));
    if (p && (existing->GDriveID.empty() || isForeign(*p, existing->GDriveID))) {
      auto parent = ensureVirtualDirPath(ctx, rootID, ParentPath(path));
      if (!parent) return parent;
      ensureCloudFolder(ctx, p.get(), rootID, *existing);
    }
    return existing;
  }
  if (!existing.error().Is(db::ErrNotFound)) return base::Fail(existing.error());

  auto parent = ensureVirtualDirPath(ctx, rootID, ParentPath(path));
  if (!parent) return parent;
  db::Node n;
  n.ParentID = parent->Inode;
  n.Name = LastName(path);
  n.Path = path;
  n.IsDir = true;
  n.Mode = 0755;
  n.State = std::string(db::StateDirty);
  auto made = store_->CreateNode(n);
  if (!made) {
    // Another task may have made it meanwhile.
    made = store_->GetNodeByPath(path);
    if (!made) return made;
    if (!made->IsDir) return base::Fail(base::Sprintf("%s is a file, not a folder", path.c_str()));
  }
  ensureCloudFolder(ctx, p.get(), rootID, *made);
  return made;
}

}  // namespace halvora::tiering

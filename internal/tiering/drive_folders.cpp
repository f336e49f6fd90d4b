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
namespace {

}  // namespace

void Daemon::ensureCloudFolder(const base::Context& ctx, gdrive::Provider* p, const std::string& rootID,
                               db::Node& folder) {
  if (!p || folder.Inode == db::RootInode) return;
  if (!folder.GDriveID.empty() && !isForeign(*p, folder.GDriveID)) return;
  auto parentID = cloudParentOf(*p, folder.ParentID, rootID);
  if (!parentID) return;
  auto id = p->CreateFolder(ctx, folder.Name, *parentID);
  // A cloud failure leaves the folder to the upload pass.
  if (!id || id->empty()) return;
  if (!folder.GDriveID.empty()) {
    // The other cloud's folder: the move pass retires it once it is empty.
    auto swapped = store_->ReplaceCloudID(folder.Inode, folder.GDriveID, *id, "");
    if (swapped && *swapped) {
      folder.GDriveID = *id;
    } else {
      (void)p->DeleteFile(ctx, *id);
    }
    return;
  }
  if (store_->SetGDriveID(folder.Inode, *id)) {
    folder.GDriveID = *id;
    folder.State = std::string(db::StateSynced);
  }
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

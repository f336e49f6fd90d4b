// The drive's paths, attributes and folders for the NFS server: stat,
// listing, folder creation, removal, renames and attribute changes over the
// store's nodes, with Finder's junk files kept aside in the side store.
// Opening files is in nfs_file.cpp, the handler side in nfs_handles.cpp.
#include "vfs/nfs_fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "db/paths.h"
#include "fusemount/hidden_names.h"
#include "vfs/drive_path_error.h"
#include "vfs/junk.h"
#include "vfs/nfs_file.h"
#include "vfs/nfs_handles.h"

namespace halvora::vfs {

namespace {

constexpr uint32_t kDefaultFileMode = 0644;
constexpr uint32_t kDefaultDirMode = 0755;

std::string LastElement(const std::string& path) {
  if (path == "/") return path;
  return path.substr(path.rfind('/') + 1);
}

std::string ParentOf(const std::string& path) { return base::CleanPath(path + "/.."); }

nfs3::Time FromUnix(int64_t s) { return nfs3::Time{} + std::chrono::seconds(s); }

int64_t ToUnix(nfs3::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

base::Status NotSupported(const char* what) {
  return base::Fail(std::string(what) + ": not supported", base::ErrorKind::kNotSupported);
}

nfsFS::Options Filled(nfsFS::Options o) {
  if (!o.platform) o.platform = macos::CurrentPlatform();
  return o;
}

}  // namespace

nfsFS::nfsFS(std::shared_ptr<UnifiedFS> fs, std::function<std::string()> mountPath, Options opts)
    : fs_(std::move(fs)),
      meta_(base::JoinPath(fs_->Config()->CacheDir, "finder-meta")),
      mountPath_(std::move(mountPath)),
      opts_(Filled(std::move(opts))),
      readers_(BackgroundReaders::Options{
          .mountPath = mountPath_,
          .publish = [u = fs_.get()](events::Event e) { u->bus().Publish(std::move(e)); },
          .lookup = {opts_.platform->processes_using_path,
                     [p = opts_.platform](int pid) { return p->process_path(pid); }},
          .selfPid = opts_.selfPid,
      }) {}

std::shared_ptr<nfsFS> newNFSFS(std::shared_ptr<UnifiedFS> fs, std::function<std::string()> mountPath,
                                nfsFS::Options opts) {
  return std::make_shared<nfsFS>(std::move(fs), std::move(mountPath), std::move(opts));
}

std::string nfsFS::CleanDrivePath(const std::string& name) {
  return db::NormalizePath(base::CleanPath("/" + name));
}

// ---- attributes

nfs3::FileInfo nfsFS::nodeInfo(const db::Node& n) const {
  nfs3::FileInfo fi;
  fi.name = n.Path == "/" ? "/" : n.Name;
  fi.size = n.Size;
  uint32_t perm = n.Mode & 0777;
  if (perm == 0) perm = n.IsDir ? kDefaultDirMode : kDefaultFileMode;
  fi.mode = perm | (n.IsDir ? S_IFDIR : S_IFREG);
  fi.mtime = FromUnix(n.Mtime);
  fi.atime = FromUnix(n.Atime);
  fi.ctime = FromUnix(std::max(n.Ctime, n.Mtime));
  fi.nlink = n.IsDir ? 2 : 1;
  fi.uid = fs_->uid();
  fi.gid = fs_->gid();
  fi.fileid = static_cast<uint64_t>(n.Inode);
  return fi;
}

base::Result<nfs3::FileInfo> nfsFS::junkInfo(const std::string& path) const {
  auto st = meta_.Stat(path);
  if (!st) return base::Fail(st.error());
  nfs3::FileInfo fi;
  fi.name = LastElement(path);
  fi.size = st->st_size;
  fi.mode = kDefaultFileMode | S_IFREG;
  fi.mtime = nfs3::Time{} + std::chrono::seconds(st->st_mtim.tv_sec) + std::chrono::nanoseconds(st->st_mtim.tv_nsec);
  fi.nlink = 1;
  fi.uid = fs_->uid();
  fi.gid = fs_->gid();
  fi.fileid = JunkKey(path);
  return fi;
}

base::Result<db::Node> nfsFS::lookup(const char* op, const std::string& path) const {
  auto n = fs_->store().GetNodeByPath(path);
  if (!n && n.error().Is(db::ErrNotFound)) return base::Fail(DrivePathError(op, path, ENOENT));
  return n;
}

base::Result<db::Node> nfsFS::parentFolder(const char* op, const std::string& path) const {
  auto parent = lookup(op, ParentOf(path));
  if (!parent) return parent;
  // Nothing can live below a file.
  if (!parent->IsDir) return base::Fail(DrivePathError(op, path, ENOTDIR));
  return parent;
}

base::Result<nfs3::FileInfo> nfsFS::Stat(const std::string& name) {
  std::string path = CleanDrivePath(name);
  if (IsMacOSJunk(path)) return junkInfo(path);
  auto n = lookup("stat", path);
  if (!n) return base::Fail(n.error());
  return nodeInfo(*n);
}

base::Result<nfs3::FileInfo> nfsFS::Lstat(const std::string& name) { return Stat(name); }

base::Result<std::vector<nfs3::FileInfo>> nfsFS::ReadDir(const std::string& name) {
  std::string path = CleanDrivePath(name);
  auto dir = lookup("readdir", path);
  if (!dir) return base::Fail(dir.error());
  if (!dir->IsDir) return base::Fail(DrivePathError("readdir", path, ENOTDIR));
  auto children = fs_->store().ListChildren(dir->Inode);
  if (!children) return base::Fail(children.error());
  std::vector<nfs3::FileInfo> out;
  out.reserve(children->size());
  for (const auto& c : *children) {
    // A junk-named node (made by some other road than this adapter) would
    // be unreachable here: its path belongs to the side store.
    if (!IsMacOSJunk(c.Path)) out.push_back(nodeInfo(c));
  }
  return out;
}

// ---- folders, removal and renames

base::Status nfsFS::MkdirAll(const std::string& name, uint32_t perm) {
  std::string path = CleanDrivePath(name);
  if (isJunkDir(path) || IsMacOSJunk(path)) return base::Fail(DrivePathError("mkdir", path, EACCES));
  auto existing = fs_->store().GetNodeByPath(path);
  if (existing) {
    if (existing->IsDir) return {};
    return base::Fail(DrivePathError("mkdir", path, EEXIST));
  }
  if (!existing.error().Is(db::ErrNotFound)) return base::Fail(existing.error());
  auto parent = parentFolder("mkdir", path);
  if (!parent) return base::Fail(parent.error());
  db::Node n;
  n.ParentID = parent->Inode;
  n.Name = LastElement(path);
  n.Path = path;
  n.IsDir = true;
  n.Mode = (perm & 0777) != 0 ? (perm & 0777) : kDefaultDirMode;
  n.State = std::string(db::StateDirty);
  auto created = fs_->store().CreateNode(n);
  if (!created) return base::Fail(created.error());
  return {};
}

base::Status nfsFS::Remove(const std::string& name) {
  std::string path = CleanDrivePath(name);
  if (IsMacOSJunk(path)) {
    meta_.Remove(path);
    return {};
  }
  auto n = lookup("remove", path);
  if (!n) return base::Fail(n.error());
  if (n->Path == "/") return base::Fail(DrivePathError("remove", path, EBUSY));
  if (n->IsDir) {
    auto children = fs_->store().ListChildren(n->Inode);
    if (!children) return base::Fail(children.error());
    if (!children->empty()) return base::Fail(DrivePathError("rmdir", path, ENOTEMPTY));
  }
  // Recently Deleted takes the file (its blob safe and its entry written)
  // before the node's row goes, so a failure part way loses nothing.
  if (auto st = fs_->Discard(*n); !st) return st;
  meta_.Remove(sidecar(path));
  return {};
}

base::Status nfsFS::Rename(const std::string& oldname, const std::string& newname) {
  std::string from = CleanDrivePath(oldname);
  std::string to = CleanDrivePath(newname);
  bool from_junk = IsMacOSJunk(from);
  bool to_junk = IsMacOSJunk(to);
  if (from_junk && to_junk) return meta_.Rename(from, to);
  if (from_junk || to_junk) return base::Fail(DrivePathError("rename", from, EACCES));

  db::Store& store = fs_->store();
  auto node = lookup("rename", from);
  if (!node) return base::Fail(node.error());
  if (from == to) return {};
  if (node->Path == "/" || to == "/") return base::Fail(DrivePathError("rename", from, EBUSY));
  auto parent = parentFolder("rename", to);
  if (!parent) return base::Fail(parent.error());
  // A folder moved into its own subtree would cut it off from the tree.
  if (to.starts_with(from + "/")) return base::Fail(DrivePathError("rename", to, EINVAL));

  std::optional<db::Node> replaced;
  if (auto target = store.GetNodeByPath(to); target && target->Inode != node->Inode) {
    if (!target->IsDir && node->IsDir) return base::Fail(DrivePathError("rename", to, ENOTDIR));
    if (target->IsDir && !node->IsDir) return base::Fail(DrivePathError("rename", to, EISDIR));
    if (target->IsDir) {
      auto children = store.ListChildren(target->Inode);
      if (!children || !children->empty()) return base::Fail(DrivePathError("rename", to, ENOTEMPTY));
    }
    replaced = std::move(*target);
  }

  // The cloud's side of the change is queued in the move's own transaction:
  // a crash between the two would leave the cloud copy under its old name,
  // or a replaced file's copy with nothing to remove it. The move goes to
  // the store even for a node that had no cloud id when it was looked up:
  // its first upload may be recorded before the rename commits, and the
  // store gives the move the id the node has then, or drops it.
  std::vector<db::CloudOp> then;
  if (replaced && !replaced->GDriveID.empty()) then.push_back(db::CloudDeleteOf(*replaced));
  {
    db::CloudOp op;
    op.OpType = std::string(db::OpMove);
    op.Inode = node->Inode;
    op.GDriveID = node->GDriveID;
    op.SrcPath = from;
    op.DstPath = to;
    op.ParentGDriveID = parent->GDriveID;
    op.NewName = LastElement(to);
    then.push_back(std::move(op));
  }
  // The store replaces the target in the same transaction as the move, so
  // a rename that fails leaves the target as it was. A file the mount
  // program hides keeps the path it left in the same transaction: its
  // Recently Deleted entry takes that name at its last close, which may
  // come after a restart.
  const bool hiding = !node->IsDir && fusemount::IsHiddenName(LastElement(to));
  if (auto st = store.RenameNode(from, to, parent->Inode, LastElement(to), then, hiding ? from : std::string());
      !st)
    return st;

  // A file replaced by a rename is overwritten, not deleted by the user:
  // it does not enter Recently Deleted.
  if (replaced && !replaced->LocalBlob.empty()) ::unlink(replaced->LocalBlob.c_str());
  (void)meta_.Rename(sidecar(from), sidecar(to));
  return {};
}

// ---- attribute changes

base::Status nfsFS::Chmod(const std::string& name, uint32_t mode) {
  std::string path = CleanDrivePath(name);
  if (IsMacOSJunk(path)) return {};
  auto n = lookup("chmod", path);
  if (!n) return base::Fail(n.error());
  return fs_->store().UpdateMode(n->Inode, mode & 0777);
}

base::Status nfsFS::Chown(const std::string&, uint32_t, uint32_t) { return {}; }
base::Status nfsFS::Lchown(const std::string&, uint32_t, uint32_t) { return {}; }

base::Status nfsFS::Chtimes(const std::string& name, nfs3::Time atime, nfs3::Time mtime) {
  std::string path = CleanDrivePath(name);
  if (IsMacOSJunk(path)) {
    meta_.SetTimes(path, atime, mtime);
    return {};
  }
  auto n = lookup("chtimes", path);
  if (!n) return base::Fail(n.error());
  return fs_->store().UpdateTimes(n->Inode, ToUnix(atime), ToUnix(mtime));
}

// ---- what the drive does not have

base::Result<std::unique_ptr<nfs3::File>> nfsFS::TempFile(const std::string&, const std::string&) {
  return base::Fail(NotSupported("tempfile").error());
}
base::Status nfsFS::Symlink(const std::string&, const std::string&) { return NotSupported("symlink"); }
base::Result<std::string> nfsFS::Readlink(const std::string&) { return base::Fail(NotSupported("readlink").error()); }
base::Result<std::shared_ptr<nfs3::Filesystem>> nfsFS::Chroot(const std::string&) {
  return base::Fail(NotSupported("chroot").error());
}

std::string nfsFS::Join(const std::vector<std::string>& elements) const {
  std::string p;
  for (const auto& e : elements) {
    p += "/";
    p += e;
  }
  return base::CleanPath(p.empty() ? "/" : p);
}

uint32_t nfsFS::Capabilities() const {
  return nfs3::kCapWrite | nfs3::kCapRead | nfs3::kCapReadAndWrite | nfs3::kCapSeek | nfs3::kCapTruncate;
}

}  // namespace halvora::vfs

// The drive as the NFS server sees it. nfsFS is both interfaces the server
// calls: the filesystem (paths, attributes, folders, open files) and the
// handler (mounts, capacity, file handles). Drive files and folders are the
// store's nodes, and a file's bytes are read and written straight in its
// local blob; Finder's and Spotlight's own files go to the side store and
// never become nodes. Opening a cloud-only file fetches it first, unless
// only Spotlight or Quick Look is asking.
//
// The mount manager builds one with newNFSFS and serves it:
//
//   auto fs = vfs::newNFSFS(unified, [&mgr] { return mgr.MountPath(); });
//   nfs3::Server server(fs, opts);
//
// The adapter takes no lock for reads, writes or metadata changes; the store
// is safe for concurrent use. Only two moments are serialised, both by the
// unified filesystem's OpenBlob and RecordWriteClose (blob_open.cpp): a
// missing blob is looked into under the inode lock, and a closed file's
// size is read and recorded under a per-inode size lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/store.h"
#include "macos/platform.h"
#include "nfs3/filesystem.h"
#include "vfs/finder_meta.h"
#include "vfs/readers.h"
#include "vfs/unified_fs.h"

namespace halvora::vfs {

class nfsFile;

class nfsFS : public nfs3::Filesystem, public nfs3::Handler, public std::enable_shared_from_this<nfsFS> {
 public:
  struct Options {
    // The machine the adapter reaches through: the processes of the
    // background-reader decision, the cache's disk figures and the writes
    // of drive files' bytes. The platform in force when the adapter is
    // made, when empty.
    std::shared_ptr<const macos::Platform> platform;
    // The process the background-reader decision leaves out; this one when 0.
    int selfPid = 0;
  };

  nfsFS(std::shared_ptr<UnifiedFS> fs, std::function<std::string()> mountPath, Options opts);

  // The drive path the server's path stands for: rooted, cleaned and in
  // the store's normal form.
  static std::string CleanDrivePath(const std::string& name);
  const std::string& metaDir() const { return meta_.dir(); }

  // ---- nfs3::Filesystem
  base::Result<std::unique_ptr<nfs3::File>> Create(const std::string& name) override;
  base::Result<std::unique_ptr<nfs3::File>> Open(const std::string& name) override;
  base::Result<std::unique_ptr<nfs3::File>> OpenFile(const std::string& name, int flags, uint32_t perm) override;
  base::Result<nfs3::FileInfo> Stat(const std::string& name) override;
  base::Result<nfs3::FileInfo> Lstat(const std::string& name) override;
  base::Result<std::vector<nfs3::FileInfo>> ReadDir(const std::string& name) override;
  base::Status MkdirAll(const std::string& name, uint32_t perm) override;
  base::Status Remove(const std::string& name) override;
  base::Status Rename(const std::string& oldname, const std::string& newname) override;
  base::Status Chmod(const std::string& name, uint32_t mode) override;
  base::Status Chown(const std::string& name, uint32_t uid, uint32_t gid) override;
  base::Status Lchown(const std::string& name, uint32_t uid, uint32_t gid) override;
  base::Status Chtimes(const std::string& name, nfs3::Time atime, nfs3::Time mtime) override;
  base::Result<std::unique_ptr<nfs3::File>> TempFile(const std::string& dir, const std::string& prefix) override;
  base::Status Symlink(const std::string& target, const std::string& link) override;
  base::Result<std::string> Readlink(const std::string& link) override;
  base::Result<std::shared_ptr<nfs3::Filesystem>> Chroot(const std::string& path) override;
  std::string Join(const std::vector<std::string>& elements) const override;
  std::string Root() const override { return "/"; }
  uint32_t Capabilities() const override;

  // ---- nfs3::Handler
  nfs3::MountResult Mount(const nfs3::MountRequest& req) override;
  base::Result<nfs3::FsStats> FSStat(nfs3::Filesystem& fs) override;
  nfs3::Handle ToHandle(nfs3::Filesystem& fs, const std::vector<std::string>& path) override;
  nfs3::Handle HandleOf(nfs3::Filesystem& fs, const std::vector<std::string>& path,
                        const nfs3::FileInfo& fi) override;
  base::Result<nfs3::HandleTarget> FromHandle(std::span<const uint8_t> handle) override;
  base::Status InvalidateHandle(nfs3::Filesystem& fs, std::span<const uint8_t> handle) override;
  int HandleLimit() const override;
  std::shared_ptr<void> QuickCallScope() override;
  // A file whose blob is missing gives up in UnifiedFS::OpenBlob rather
  // than wait for its fetch.
  bool ReadsGiveWay() const override { return true; }
  // The store writes the call's name in the commit of its change.
  bool CallDone(std::string_view call) override;

 private:
  friend class nfsFile;

  nfs3::FileInfo nodeInfo(const db::Node& n) const;
  base::Result<nfs3::FileInfo> junkInfo(const std::string& path) const;
  // The node at a clean path; a missing one is op's not-found path error.
  base::Result<db::Node> lookup(const char* op, const std::string& path) const;
  // The folder a new entry at path goes into: not found or not a folder
  // are op's path errors.
  base::Result<db::Node> parentFolder(const char* op, const std::string& path) const;
  // Opens the node's blob through UnifiedFS::OpenBlob, with this adapter's
  // background-reader refusal.
  base::Result<int> openBlob(const db::Node& node, bool writable, bool truncating, bool fresh);

  std::shared_ptr<UnifiedFS> fs_;
  FinderMeta meta_;
  std::function<std::string()> mountPath_;
  Options opts_;  // platform filled
  BackgroundReaders readers_;
};

// The adapter over the unified filesystem; mountPath gives the drive's
// current mount path (empty while unmounted). A caller that keeps the
// unified filesystem in a unique_ptr for the life of the process can pass a
// non-owning shared_ptr (std::shared_ptr<UnifiedFS>(std::shared_ptr<void>(), p)).
std::shared_ptr<nfsFS> newNFSFS(std::shared_ptr<UnifiedFS> fs, std::function<std::string()> mountPath,
                                nfsFS::Options opts = {});

}  // namespace halvora::vfs

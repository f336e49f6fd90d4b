// Opening a drive file's blob for the NFS adapter: a cloud-only file is
// fetched first (unless the open throws its contents away, or only a
// background reader is asking), and every open is recorded so the tiering
// engine leaves a file in use alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/files.h"
#include "vfs/unified_fs.h"

namespace halvora::vfs {

base::Result<int> UnifiedFS::OpenBlob(const base::Context& ctx, const db::Node& node, OpenMode mode,
                                      const RefuseFn& refuse) {
  if (node.IsDir) return base::FailErrno("open " + node.Path, EISDIR);
  bool truncating = mode.writable && mode.truncate;

  if (node.State == db::StateCloudOnly && !truncating) {
    if (!mode.writable && refuse && refuse(node)) return base::FailErrno("open " + node.Path, EACCES);
    if (auto s = EnsureHydrated(ctx, node); !s) {
      return base::Fail(base::Error("open " + node.Path + ": " + s.error().message(), base::ErrorKind::kOther, EIO));
    }
  }

  // A download of this file may be under way for another reader; it would
  // land on top of what this open writes. Wait for it, then truncate.
  std::optional<InodeLock> held;
  if (node.State == db::StateCloudOnly && truncating) held.emplace(*this, node.Inode);

  std::string blob = node.LocalBlob.empty() ? store_->BlobPathForInode(node.Inode) : node.LocalBlob;
  if (auto s = base::MakeDirs(base::CleanPath(base::JoinPath(blob, "..")), 0700); !s) return base::Fail(s.error());
  int flags = (mode.writable ? O_RDWR : O_RDONLY) | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  if (truncating) flags |= O_TRUNC;
  // O_CREAT: a blob that went missing opens as an empty file.
  int fd = ::open(blob.c_str(), flags, 0600);
  if (fd < 0) return base::FailErrno("open " + blob, errno);

  if (truncating) {
    (void)store_->UpdateAfterWrite(node.Inode, 0, NowUnix());
    noteWrite(node.Inode);
  } else {
    noteAccess(node.Inode);
    int64_t t = NowUnix();
    if (t - node.Atime > std::chrono::duration_cast<std::chrono::seconds>(kAtimeRefresh).count()) {
      (void)store_->UpdateAtime(node.Inode, t);
    }
  }
  return fd;
}

base::Status UnifiedFS::RecordWriteClose(int64_t inode, int fd) {
  base::Status result;
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    result = store_->UpdateAfterWrite(inode, st.st_size, NowUnix());
  } else {
    result = base::FailErrno("stat", errno);
  }
  noteWrite(inode);
  return result;
}

}  // namespace halvora::vfs

// Opening files through the drive and the open files themselves. The blob
// itself is opened, and a written file's size recorded on close, by
// UnifiedFS (blob_open.cpp), which guards against eviction and against
// concurrent closes; this adapter adds the background-reader refusal and
// the macOS junk files that never reach the store.
#include "vfs/nfs_file.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "vfs/drive_path_error.h"
#include "vfs/junk.h"
#include "vfs/nfs_fs.h"

namespace halvora::vfs {

// ---- opening

base::Result<std::unique_ptr<nfs3::File>> nfsFS::Create(const std::string& name) {
  return OpenFile(name, O_RDWR | O_CREAT | O_TRUNC, 0644);
}

base::Result<std::unique_ptr<nfs3::File>> nfsFS::Open(const std::string& name) { return OpenFile(name, O_RDONLY, 0); }

base::Result<std::unique_ptr<nfs3::File>> nfsFS::OpenFile(const std::string& name, int flags, uint32_t perm) {
  std::string path = CleanDrivePath(name);
  const bool exclusive = (flags & O_CREAT) && (flags & O_EXCL);
  if (IsMacOSJunk(path)) {
    if (exclusive && meta_.Stat(path)) return base::Fail(DrivePathError("open", path, EEXIST));
    auto fd = meta_.Open(path, flags);
    if (!fd) return base::Fail(fd.error());
    return std::make_unique<nfsFile>(shared_from_this(), path, 0, *fd, true);
  }

  bool writable = (flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR;
  bool truncating = writable && (flags & O_TRUNC) != 0;
  bool fresh = false;
  // An exclusive create goes straight to the insert, whose uniqueness check
  // answers whether the name is taken: one lookup fewer for every new file.
  auto node = exclusive ? base::Result<db::Node>(base::Fail(db::ErrNotFound)) : fs_->store().GetNodeByPath(path);
  if (!node) {
    if (!node.error().Is(db::ErrNotFound)) return base::Fail(node.error());
    if ((flags & O_CREAT) == 0) return base::Fail(DrivePathError("open", path, ENOENT));
    auto parent = parentFolder("create", path);
    if (!parent) return base::Fail(parent.error());
    db::Node n;
    n.ParentID = parent->Inode;
    n.Name = path.substr(path.rfind('/') + 1);
    n.Path = path;
    n.Mode = (perm & 0777) != 0 ? (perm & 0777) : 0644;
    n.State = std::string(db::StateDirty);
    // The blob is made only after the commit. Until then the row looks like
    // a crash's leftover (unsent, no bytes on disk), which the upload pass
    // removes; counting the file as in use before the row is seen keeps the
    // pass off it.
    auto created = fs_->store().CreateNode(n, [this](const db::Node& row) -> base::Status {
      fs_->noteAccess(row.Inode);
      return {};
    });
    if (created) {
      node = std::move(created);
      fresh = true;
    } else if (exclusive && created.error().kind() == base::ErrorKind::kExists) {
      return base::Fail(DrivePathError("open", path, EEXIST));
    } else {
      // Two creates of one name: the loser opens what the winner made.
      node = fs_->store().GetNodeByPath(path);
      if (!node) return base::Fail(created.error());
    }
    truncating = writable;
  }
  if (node->IsDir) return base::Fail(DrivePathError("open", path, EISDIR));

  auto fd = openBlob(*node, writable, truncating, fresh);
  if (!fd) return base::Fail(fd.error());
  return std::make_unique<nfsFile>(shared_from_this(), path, node->Inode, *fd, false);
}

base::Result<int> nfsFS::openBlob(const db::Node& node, bool writable, bool truncating, bool fresh) {
  auto refuse = [this](const db::Node& n) {
    auto cfg = fs_->Config();
    return readers_.Refuse(n.Inode, n.Path, n.Name, cfg->BlockSpotlight, cfg->BlockQuickLook);
  };
  // No time limit: the request waits for a fetch however long it takes.
  return fs_->OpenBlob(base::Context::Background(), node,
                       {.writable = writable, .truncate = truncating, .fresh = fresh}, refuse);
}

// ---- the open file

nfsFile::nfsFile(std::shared_ptr<nfsFS> n, std::string name, int64_t inode, int fd, bool junk)
    : n_(std::move(n)), name_(std::move(name)), inode_(inode), f_(fd), junk_(junk) {}

nfsFile::~nfsFile() {
  if (f_ >= 0) (void)Close();
}

base::Result<size_t> nfsFile::Read(std::span<char> buf) {
  auto n = ReadAt(buf, pos_);
  if (n) pos_ += static_cast<int64_t>(*n);
  return n;
}

base::Result<size_t> nfsFile::ReadAt(std::span<char> buf, int64_t offset) {
  if (f_ < 0) return base::Fail(DrivePathError("read", name_, EBADF));
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(f_, buf.data() + done, buf.size() - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(DrivePathError("read", name_, errno));
    }
    if (n == 0) break;  // end of file
    done += static_cast<size_t>(n);
  }
  return done;
}

base::Result<size_t> nfsFile::Write(std::span<const char> buf) {
  if (f_ < 0) return base::Fail(DrivePathError("write", name_, EBADF));
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = n_->opts_.platform->pwrite(f_, buf.data() + done, buf.size() - done, pos_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(DrivePathError("write", name_, errno));
    }
    done += static_cast<size_t>(n);
    pos_ += n;
    if (n > 0) {
      wrote_ = true;
      writtenEnd_ = std::max(writtenEnd_, pos_);
    }
  }
  return done;
}

base::Result<int64_t> nfsFile::Seek(int64_t offset, int whence) {
  switch (whence) {
    case SEEK_SET:
      pos_ = offset;
      break;
    case SEEK_CUR:
      pos_ += offset;
      break;
    case SEEK_END: {
      struct stat st {};
      if (f_ < 0 || ::fstat(f_, &st) != 0) return base::Fail(DrivePathError("seek", name_, f_ < 0 ? EBADF : errno));
      pos_ = st.st_size + offset;
      break;
    }
    default:
      break;
  }
  return pos_;
}

base::Status nfsFile::Truncate(int64_t size) {
  if (f_ < 0) return base::Fail(DrivePathError("truncate", name_, EBADF));
  if (::ftruncate(f_, size) != 0) return base::Fail(DrivePathError("truncate", name_, errno));
  wrote_ = true;
  writtenEnd_ = std::min(writtenEnd_, size);
  return {};
}

base::Status nfsFile::Close() {
  if (f_ < 0) return base::Fail(DrivePathError("close", name_, EINVAL));
  base::Status recorded;
  // A store that missed the write would leave the file marked as synced:
  // it would never be uploaded and could be evicted with the new bytes. The
  // client must hear of that.
  if (wrote_ && !junk_) recorded = n_->fs_->RecordWriteClose(inode_, f_, writtenEnd_);
  int rc = ::close(f_);
  int err = errno;
  f_ = -1;
  if (rc != 0) return base::Fail(DrivePathError("close", name_, err));
  return recorded;
}

}  // namespace halvora::vfs

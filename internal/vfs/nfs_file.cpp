// Opening files through the drive and the open files themselves.
//
// Two races decide how a blob is opened. Eviction removes a synced file's
// blob under the file's inode lock; an open that simply created whatever
// blob was missing could make an empty one for a file that now lives only in
// the cloud, and a write through it would then upload zeros over the good
// copy. So a missing blob is only ever created under the inode lock, after
// looking at the node again, and a file whose contents are in the cloud is
// fetched instead. And since every WRITE opens and closes the file on its
// own, concurrent closes each read the blob's size and write it to the
// store; reading and recording under one lock per inode keeps an older,
// smaller reading from landing after a newer one.
#include "vfs/nfs_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "vfs/junk.h"
#include "vfs/nfs_fs.h"

namespace halvora::vfs {

namespace {

// A blob that keeps vanishing between hydration and open is given up on
// after this many rounds rather than looping for ever.
constexpr int kOpenAttempts = 8;

base::Error OpenIOError(const std::string& path, const base::Error& cause) {
  return base::Error("open " + path + ": " + cause.message(), base::ErrorKind::kOther, EIO);
}

}  // namespace

// ---- opening

base::Result<std::unique_ptr<nfs3::File>> nfsFS::Create(const std::string& name) {
  return OpenFile(name, O_RDWR | O_CREAT | O_TRUNC, 0644);
}

base::Result<std::unique_ptr<nfs3::File>> nfsFS::Open(const std::string& name) { return OpenFile(name, O_RDONLY, 0); }

base::Result<std::unique_ptr<nfs3::File>> nfsFS::OpenFile(const std::string& name, int flags, uint32_t perm) {
  std::string path = CleanDrivePath(name);
  if (IsMacOSJunk(path)) {
    auto fd = meta_.Open(path, flags);
    if (!fd) return base::Fail(fd.error());
    return std::make_unique<nfsFile>(shared_from_this(), path, 0, *fd, true);
  }

  bool writable = (flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR;
  bool truncating = writable && (flags & O_TRUNC) != 0;
  bool fresh = false;
  auto node = fs_->store().GetNodeByPath(path);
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
    auto created = fs_->store().CreateNode(n);
    if (created) {
      node = std::move(created);
      fresh = true;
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

base::Result<int> nfsFS::openBlob(db::Node node, bool writable, bool truncating, bool fresh) {
  db::Store& store = fs_->store();
  const std::string blob = node.LocalBlob.empty() ? store.BlobPathForInode(node.Inode) : node.LocalBlob;
  const std::string blob_dir = base::CleanPath(base::JoinPath(blob, ".."));
  const int flags = (writable ? O_RDWR : O_RDONLY) | (truncating ? O_TRUNC : 0) | O_CLOEXEC | O_NOFOLLOW;

  // Truncation and its record happen under the size lock, so no close of
  // an earlier write can record its larger size after them.
  auto open_and_record = [&](int extra) -> base::Result<int> {
    std::unique_lock size_lock(sizeLock(node.Inode), std::defer_lock);
    if (truncating) size_lock.lock();
    int fd = ::open(blob.c_str(), flags | extra, 0600);
    if (fd < 0) return base::Fail(DrivePathError("open", node.Path, errno));
    if (truncating && !fresh) (void)store.UpdateAfterWrite(node.Inode, 0, fs_->NowUnix());
    return fd;
  };

  int fd = -1;
  if (fresh) {
    // A node made by this very open: nobody else has heard of it yet.
    if (auto st = base::MakeDirs(blob_dir, 0700); !st) return base::Fail(st.error());
    auto r = open_and_record(O_CREAT);
    if (!r) return r;
    fd = *r;
  } else if (node.State != db::StateCloudOnly || truncating) {
    // The common case: the blob is there.
    auto r = open_and_record(0);
    if (r) fd = *r;
    else if (r.error().err_no() != ENOENT) return r;
  }

  for (int attempt = 0; fd < 0; ++attempt) {
    if (attempt == kOpenAttempts) {
      return base::Fail(OpenIOError(node.Path, base::Error("the local copy keeps disappearing")));
    }
    if (node.State == db::StateCloudOnly && !truncating) {
      if (!writable) {
        auto cfg = fs_->Config();
        if (readers_.Refuse(node.Inode, node.Path, node.Name, cfg->BlockSpotlight, cfg->BlockQuickLook)) {
          return base::Fail(DrivePathError("open", node.Path, EACCES));
        }
      }
      // In use from now on, so an eviction pass leaves the file alone
      // while it is fetched. No time limit: the request waits.
      fs_->noteAccess(node.Inode);
      if (auto st = fs_->EnsureHydrated(base::Context::Background(), node); !st) {
        return base::Fail(OpenIOError(node.Path, st.error()));
      }
    }

    // Look again where eviction cannot change the answer under us.
    UnifiedFS::InodeLock lock(*fs_, node.Inode);
    auto again = store.GetNodeByInode(node.Inode);
    if (!again) {
      if (again.error().Is(db::ErrNotFound)) return base::Fail(DrivePathError("open", node.Path, ENOENT));
      return base::Fail(again.error());
    }
    node = std::move(*again);
    if (node.State == db::StateCloudOnly && !truncating) continue;  // evicted again meanwhile
    auto r = open_and_record(0);
    if (r) {
      fd = *r;
      break;
    }
    if (r.error().err_no() != ENOENT) return r;
    if (!truncating && node.State == db::StateSynced && !node.GDriveID.empty()) {
      // The local copy is gone but the cloud holds the file: say so, and
      // fetch it rather than serve (and later upload) an empty file.
      if (auto st = store.MarkCloudOnly(node.Inode); !st) return base::Fail(st.error());
      node.State = std::string(db::StateCloudOnly);
      continue;
    }
    // A file with unsent changes (or none at all) whose blob went missing
    // has nothing to fetch: it opens empty.
    if (auto st = base::MakeDirs(blob_dir, 0700); !st) return base::Fail(st.error());
    auto created = open_and_record(O_CREAT);
    if (!created) return created;
    fd = *created;
  }

  if (truncating) {
    fs_->noteWrite(node.Inode);
  } else {
    fs_->noteAccess(node.Inode);
    int64_t now = fs_->NowUnix();
    if (now - node.Atime > std::chrono::duration_cast<std::chrono::seconds>(kAtimeRefresh).count()) {
      (void)store.UpdateAtime(node.Inode, now);
    }
  }
  return fd;
}

base::Status nfsFS::recordClose(int64_t inode, int fd) {
  base::Status result;
  {
    std::lock_guard lock(sizeLock(inode));
    struct stat st {};
    if (::fstat(fd, &st) == 0) result = fs_->store().UpdateAfterWrite(inode, st.st_size, fs_->NowUnix());
  }
  fs_->noteWrite(inode);
  return result;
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
    ssize_t n = ::pwrite(f_, buf.data() + done, buf.size() - done, pos_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(DrivePathError("write", name_, errno));
    }
    done += static_cast<size_t>(n);
    pos_ += n;
    if (n > 0) wrote_ = true;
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
  return {};
}

base::Status nfsFile::Close() {
  if (f_ < 0) return base::Fail(DrivePathError("close", name_, EINVAL));
  base::Status recorded;
  // A store that missed the write would leave the file marked as synced:
  // it would never be uploaded and could be evicted with the new bytes. The
  // client must hear of that.
  if (wrote_ && !junk_) recorded = n_->recordClose(inode_, f_);
  int rc = ::close(f_);
  int err = errno;
  f_ = -1;
  if (rc != 0) return base::Fail(DrivePathError("close", name_, err));
  return recorded;
}

}  // namespace halvora::vfs

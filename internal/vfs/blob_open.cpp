// Opening a drive file's blob, and recording a written file's size when it
// is closed: the one path the NFS adapter and everything else use.
//
// Two races decide how a blob is opened. Eviction removes a synced file's
// blob under the file's inode lock; an open that simply created whatever
// blob was missing could make an empty one for a file that now lives only in
// the cloud, and a write through it would then upload zeros over the good
// copy. So a missing blob is only ever created under the inode lock, after
// looking at the node again, and a file whose contents are in the cloud is
// fetched instead. And since every NFS WRITE opens and closes the file on
// its own, concurrent closes each read the blob's size and write it to the
// store; reading and recording under one lock per inode keeps an older,
// smaller reading from landing after a newer one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/log.h"
#include "base/sync/wait_refusal.h"
#include "vfs/drive_path_error.h"
#include "vfs/unified_fs.h"

namespace halvora::vfs {

namespace {

// A blob that keeps vanishing between hydration and open is given up on
// after this many rounds rather than looping for ever.
constexpr int kOpenAttempts = 8;

// A full disk stays a full disk: the reader must hear ENOSPC, which it can
// act on, not the EIO every other failure to fetch becomes.
base::Error OpenIOError(const std::string& path, const base::Error& cause) {
  if (cause.kind() == base::ErrorKind::kNoSpace || cause.err_no() == ENOSPC) {
    return base::Error("open " + path + ": " + cause.message(), base::ErrorKind::kNoSpace, ENOSPC);
  }
  return base::Error("open " + path + ": " + cause.message(), base::ErrorKind::kOther, EIO);
}

}  // namespace

base::Result<int> UnifiedFS::OpenBlob(const base::Context& ctx, const db::Node& opened, OpenMode mode,
                                      const RefuseFn& refuse) {
  if (opened.IsDir) return base::Fail(DrivePathError("open", opened.Path, EISDIR));
  db::Node node = opened;
  const bool writable = mode.writable;
  const bool truncating = mode.writable && mode.truncate;
  const bool fresh = mode.fresh;
  const std::string blob = node.LocalBlob.empty() ? store_->BlobPathForInode(node.Inode) : node.LocalBlob;
  const std::string blob_dir = base::CleanPath(base::JoinPath(blob, ".."));
  const int flags = (writable ? O_RDWR : O_RDONLY) | (truncating ? O_TRUNC : 0) | O_CLOEXEC | O_NOFOLLOW;

  // Truncation and its record happen under the size lock, so no close of
  // an earlier write can record its larger size after them.
  auto open_and_record = [&](int extra) -> base::Result<int> {
    std::unique_lock size_lock(sizeLock(node.Inode), std::defer_lock);
    if (truncating) size_lock.lock();
    int fd = ::open(blob.c_str(), flags | extra, 0600);
    if (fd < 0) return base::Fail(DrivePathError("open", node.Path, errno));
    if (truncating && !fresh) (void)store_->UpdateAfterWrite(node.Inode, 0, NowUnix());
    return fd;
  };

  int fd = -1;
  if (fresh) {
    // A node made by this very open: nobody else has heard of it yet. Its
    // file is one made ahead of time, given its name, when one is ready.
    // The blobs folder almost always exists; it is made only when missing.
    if (writable && blobPool_ && blob_dir == blobPool_->dir()) fd = blobPool_->Take(blob);
    if (fd < 0) {
      auto r = open_and_record(O_CREAT);
      if (!r && r.error().err_no() == ENOENT) {
        if (auto st = base::MakeDirs(blob_dir, 0700); !st) return base::Fail(st.error());
        r = open_and_record(O_CREAT);
      }
      if (!r) return r;
      fd = *r;
    }
  } else if (node.State != db::StateCloudOnly || truncating) {
    // The common case: the blob is there.
    auto r = open_and_record(0);
    if (r) fd = *r;
    else if (r.error().err_no() != ENOENT) return r;
  }

  // What follows may wait for a fetch or for the lock an upload holds. A
  // caller that must not wait (see base/sync/wait_refusal.h) gives up
  // here, having changed nothing.
  if (fd < 0 && base::WaitsRefused()) {
    base::Refuse();
    return base::Fail(opened.Path + ": busy", base::ErrorKind::kUnavailable);
  }
  for (int attempt = 0; fd < 0; ++attempt) {
    if (attempt == kOpenAttempts) {
      return base::Fail(OpenIOError(node.Path, base::Error("the local copy keeps disappearing")));
    }
    if (node.State == db::StateCloudOnly && !truncating) {
      if (!writable && refuse && refuse(node)) return base::Fail(DrivePathError("open", node.Path, EACCES));
      // In use from now on, so an eviction pass leaves the file alone
      // while it is fetched.
      noteAccess(node.Inode);
      if (auto st = EnsureHydrated(ctx, node); !st) return base::Fail(OpenIOError(node.Path, st.error()));
      if (!writable) PrefetchFolder(node);
    }

    // Look again where eviction cannot change the answer under us.
    InodeLock lock(*this, node.Inode);
    auto again = store_->GetNodeByInode(node.Inode);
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
      if (auto st = store_->MarkCloudOnly(node.Inode); !st) return base::Fail(st.error());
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
    noteWrite(node.Inode);
  } else {
    noteAccess(node.Inode);
    int64_t now = NowUnix();
    if (now - node.Atime > std::chrono::duration_cast<std::chrono::seconds>(kAtimeRefresh).count()) {
      (void)store_->UpdateAtime(node.Inode, now);
    }
  }
  return fd;
}

base::Status UnifiedFS::RecordWriteClose(int64_t inode, int fd, int64_t writtenEnd) {
  base::Status result;
  {
    std::lock_guard lock(sizeLock(inode));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      result = base::FailErrno("stat", errno);
    } else if (auto s = store_->UpdateAfterWrite(inode, st.st_size, NowUnix()); !s) {
      // Bytes the store does not describe would be uploaded and verified
      // as the file, and every later fetch would fail its size check.
      if (auto n = store_->GetNodeByInode(inode); n && n->Size < st.st_size) {
        if (::ftruncate(fd, n->Size) != 0) base::Logf("cut back %s: %s", n->Path.c_str(), std::strerror(errno));
      }
      result = base::Fail(s.error());
    } else if (st.st_size < writtenEnd) {
      // Another close cut the blob back after the disk filled.
      result = base::Fail(base::Error("the disk filled before the write was recorded", base::ErrorKind::kNoSpace,
                                      ENOSPC));
    }
  }
  noteWrite(inode);
  return result;
}

}  // namespace halvora::vfs

// The way back for an offloaded file: a real copy of the drive's file
// replaces the link at its original place. The drive keeps its node (now
// synced with a local copy), so the file takes room twice until the
// eviction loop drops the drive's copy again.
//
// Only the link the offload made is ever replaced, never a real file the
// user put there meanwhile and never a link that leads somewhere else: the
// copy is written beside the place and renamed in, without replacing
// anything when the place was empty.
#include <fcntl.h>
#include <sys/stat.h>
#include <cstdio>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/files.h"
#include "base/log.h"
#include "tiering/internal.h"

namespace halvora::tiering {
namespace {

constexpr char kRestoreSuffix[] = ".halvora.restore";

struct FD {
  int fd = -1;
  explicit FD(int f) : fd(f) {}
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
};

// What stands at the origin: nothing, a link into the drive at this node's
// place (under whatever mount path), or something not ours.
enum class Origin { kEmpty, kOurLink, kForeign, kUnreadable };

Origin Inspect(const std::string& origin, const std::string& drivePath, int* err) {
  struct stat st;
  if (::lstat(origin.c_str(), &st) != 0) {
    *err = errno;
    return errno == ENOENT ? Origin::kEmpty : Origin::kUnreadable;
  }
  if (!S_ISLNK(st.st_mode)) return Origin::kForeign;
  char buf[PATH_MAX];
  ssize_t n = ::readlink(origin.c_str(), buf, sizeof buf - 1);
  if (n < 0) {
    *err = errno;
    return Origin::kUnreadable;
  }
  std::string target(buf, static_cast<size_t>(n));
  const bool ours = target.size() > drivePath.size() && target.front() == '/' &&
                    target.compare(target.size() - drivePath.size(), drivePath.size(), drivePath) == 0;
  return ours ? Origin::kOurLink : Origin::kForeign;
}

int RenameNoReplace(const std::string& from, const std::string& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

}  // namespace

base::Status copyFile(const std::string& src, const std::string& dest) {
  size_t slash = dest.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = base::MakeDirs(dest.substr(0, slash), 0755); !s) return s;
  }
  FD in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return base::FailErrno("open " + src, errno);
  FD out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.fd < 0) return base::FailErrno("open " + dest, errno);
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t r = ::read(in.fd, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::FailErrno("read " + src, errno);
    if (r == 0) break;
    for (ssize_t off = 0; off < r;) {
      ssize_t w = ::write(out.fd, buf.data() + off, static_cast<size_t>(r - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::FailErrno("write " + dest, errno);
      off += w;
    }
  }
  if (::fsync(out.fd) != 0) return base::FailErrno("sync " + dest, errno);
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return base::FailErrno("close " + dest, errno);
  return {};
}

base::Status Daemon::RestoreMacFile(const base::Context& ctx, int64_t inode) {
  auto node = store_->GetNodeByInode(inode);
  if (!node) return base::Fail(node.error());
  if (node->OriginPath.empty()) return base::Fail("file has no original Mac path to restore to");
  // Only offloaded files come back this way: an archive's node also names
  // a Mac folder, and its .tar.gz must never land where the folder was.
  if (node->IsDir || node->Path.rfind("/Mac/", 0) != 0) {
    return base::Fail(base::Sprintf("%s is not an offloaded Mac file", node->Path.c_str()));
  }
  const std::string origin = node->OriginPath;
  const std::string notOurs =
      base::Sprintf("%s already exists and is not a Halvora link; not overwriting it", origin.c_str());
  int err = 0;
  const Origin found = Inspect(origin, node->Path, &err);
  if (found == Origin::kForeign) return base::Fail(notOurs);
  if (found == Origin::kUnreadable) return base::FailErrno("lstat " + origin, err);

  if (node->State == db::StateCloudOnly) {
    if (!fs_) return base::Fail("hydrate before restore: no drive attached");
    if (auto s = fs_->EnsureHydrated(ctx, *node); !s) return base::Fail(s.error().Wrap("hydrate before restore"));
  }

  const std::string tmp = origin + kRestoreSuffix;
  {
    // Held while the blob is read, so an eviction cannot drop it halfway.
    InodeGuard guard(*this, inode);
    auto cur = store_->GetNodeByInode(inode);
    if (!cur) return base::Fail(cur.error());
    node = *cur;
    if (auto s = copyFile(node->LocalBlob, tmp); !s) {
      ::unlink(tmp.c_str());
      return base::Fail(s.error().Wrap("copy restored file"));
    }
  }
  (void)::chmod(tmp.c_str(), node->Mode != 0 ? (node->Mode & 07777) : 0644);
  if (node->Mtime > 0) {
    struct timespec ts[2] = {{static_cast<time_t>(node->Mtime), 0}, {static_cast<time_t>(node->Mtime), 0}};
    (void)::utimensat(AT_FDCWD, tmp.c_str(), ts, 0);
  }

  // Looked at again right before the rename: the place may have changed
  // during the download.
  int rc;
  switch (Inspect(origin, node->Path, &err)) {
    case Origin::kEmpty:
      rc = RenameNoReplace(tmp, origin);
      if (rc != 0 && errno == EEXIST) {
        ::unlink(tmp.c_str());
        return base::Fail(notOurs);
      }
      break;
    case Origin::kOurLink:
      rc = ::rename(tmp.c_str(), origin.c_str());
      break;
    case Origin::kForeign:
      ::unlink(tmp.c_str());
      return base::Fail(notOurs);
    default:
      ::unlink(tmp.c_str());
      return base::FailErrno("lstat " + origin, err);
  }
  if (rc != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::Error::FromErrno("replace symlink with restored file: rename " + tmp + " " + origin, e));
  }

  std::string msg = base::Sprintf("Restored %s back to Mac SSD", origin.c_str());
  report("hydrate", node->Path, msg, node->Size, true);
  return {};
}

}  // namespace halvora::tiering

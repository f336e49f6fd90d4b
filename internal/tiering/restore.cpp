// The way back for an offloaded file: a real copy of the drive's file
// replaces the link at its original place. The drive keeps its node (now
// synced with a local copy), so the file takes room twice until the
// eviction loop drops the drive's copy again.
//
// Only the link the offload made is ever replaced, never a real file the
// user put there meanwhile and never a link that leads somewhere else: the
// copy is written beside the place and renamed in, without replacing
// anything when the place was empty.
//
// The place is the user's: a daemon running as root restores into a tree
// whose owner can plant links anywhere in it. So the folder is opened once
// without passing a link of theirs, and the copy is made new (never
// through whatever stands at its name), given its mode and times, and
// renamed, all through that folder's descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "macos/platform_words.h"
#include "base/files.h"
#include "base/hole_copy.h"
#include "base/log.h"
#include "tiering/internal.h"
#include "tiering/place_dir.h"

namespace halvora::tiering {
namespace {

constexpr char kRestoreSuffix[] = ".halvora.restore";

// What stands at the origin: nothing, a link into the drive at this node's
// place (under whatever mount path), or something not ours.
enum class Origin { kEmpty, kOurLink, kForeign, kUnreadable };

Origin Inspect(int dir, const std::string& leaf, const std::string& drivePath, int* err) {
  struct stat st;
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    *err = errno;
    return errno == ENOENT ? Origin::kEmpty : Origin::kUnreadable;
  }
  if (!S_ISLNK(st.st_mode)) return Origin::kForeign;
  char buf[PATH_MAX];
  ssize_t n = ::readlinkat(dir, leaf.c_str(), buf, sizeof buf - 1);
  if (n < 0) {
    *err = errno;
    return Origin::kUnreadable;
  }
  return LeadsToDrivePath(std::string(buf, static_cast<size_t>(n)), drivePath) ? Origin::kOurLink : Origin::kForeign;
}

}  // namespace

base::Status copyFile(const std::string& src, int out, const std::string& shown, const std::stop_token& stop) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.ok()) return base::FailErrno("open " + src, errno);
  base::HoleCopyOptions opts;
  opts.stop = stop;
  if (auto copied = base::CopyKeepingHoles(in.get(), out, src, shown, opts); !copied) return base::Fail(copied.error());
  if (::fsync(out) != 0) return base::FailErrno("sync " + shown, errno);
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
  auto place = OpenPlaceDir(origin);
  if (!place) return base::Fail(place.error());
  const int dir = place->fd.get();
  const std::string& leaf = place->leaf;
  int err = 0;
  const Origin found = Inspect(dir, leaf, node->Path, &err);
  if (found == Origin::kForeign) return base::Fail(notOurs);
  if (found == Origin::kUnreadable) return base::FailErrno("lstat " + origin, err);

  if (node->State == db::StateCloudOnly) {
    if (!fs_) return base::Fail("hydrate before restore: no drive attached");
    if (auto s = fs_->EnsureHydrated(ctx, *node); !s) return base::Fail(s.error().Wrap("hydrate before restore"));
  }

  const std::string tmpLeaf = leaf + kRestoreSuffix;
  const std::string tmp = origin + kRestoreSuffix;
  auto dropTmp = [&] { (void)::unlinkat(dir, tmpLeaf.c_str(), 0); };
  {
    // A copy left by an earlier run, or anything else put at this name, is
    // removed as a name; it is never opened.
    if (::unlinkat(dir, tmpLeaf.c_str(), 0) != 0 && errno != ENOENT) {
      return base::Fail(base::Error::FromErrno("copy restored file: remove " + tmp, errno));
    }
    UniqueFd out(::openat(dir, tmpLeaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.ok()) return base::Fail(base::Error::FromErrno("copy restored file: create " + tmp, errno));
    // Held while the blob is read, so an eviction cannot drop it halfway.
    InodeGuard guard(*this, inode);
    auto cur = store_->GetNodeByInode(inode);
    if (!cur) {
      dropTmp();
      return base::Fail(cur.error());
    }
    node = *cur;
    if (auto s = copyFile(node->LocalBlob, out.get(), tmp, ctx.stop); !s) {
      dropTmp();
      return base::Fail(s.error().Wrap("copy restored file"));
    }
    GiveToFolderOwner(out.get(), place->st);
    // Permission bits only: a set-user-id bit from the drive has no business
    // on a file a root daemon writes.
    (void)::fchmod(out.get(), node->Mode != 0 ? (node->Mode & 0777) : 0644);
    if (node->Mtime > 0) {
      struct timespec ts[2] = {{static_cast<time_t>(node->Mtime), 0}, {static_cast<time_t>(node->Mtime), 0}};
      (void)::futimens(out.get(), ts);
    }
    if (::close(out.release()) != 0) {
      dropTmp();
      return base::Fail(base::Error::FromErrno("copy restored file: close " + tmp, errno));
    }
  }

  // Looked at again right before the rename: the place may have changed
  // during the download. A re-pointing of the links waits meanwhile, so it
  // never puts a link back over the restored file.
  std::unique_lock links(linksMu_);
  int rc;
  switch (Inspect(dir, leaf, node->Path, &err)) {
    case Origin::kEmpty:
      rc = ::renameat2(dir, tmpLeaf.c_str(), dir, leaf.c_str(), RENAME_NOREPLACE);
      if (rc != 0 && errno == EEXIST) {
        dropTmp();
        return base::Fail(notOurs);
      }
      break;
    case Origin::kOurLink:
      rc = ::renameat(dir, tmpLeaf.c_str(), dir, leaf.c_str());
      break;
    case Origin::kForeign:
      dropTmp();
      return base::Fail(notOurs);
    default:
      dropTmp();
      return base::FailErrno("lstat " + origin, err);
  }
  if (rc != 0) {
    int e = errno;
    dropTmp();
    return base::Fail(base::Error::FromErrno("replace symlink with restored file: rename " + tmp + " " + origin, e));
  }
  links.unlock();

  std::string msg = base::Sprintf("Restored %s back to %s", origin.c_str(), macos::Words().ssd.c_str());
  report("hydrate", node->Path, msg, node->Size, true);
  return {};
}

}  // namespace halvora::tiering

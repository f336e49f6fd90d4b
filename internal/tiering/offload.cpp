// The offload of one watched-folder file: it goes into the drive under
// "/Mac/<folder>/<path in the folder>", is uploaded and verified, becomes a
// cloud-only drive file that remembers where it came from, and a link into
// the mounted drive takes its place, so the file stays where the user left
// it while it takes no room on this machine.
//
// Until the link replaces the file nothing on the user's side changes, and
// the file must be exactly the one uploaded when that happens: its size,
// times and inode are compared to the nanosecond after the upload and again
// right before the swap, and a file some program holds open is left alone
// (the program would go on writing into a file nobody can reach any more).
// What is uploaded is read from one descriptor of the file the scan saw,
// reached without a link (source_file.h), and the link is made and renamed
// in that file's own folder, held open: a file or folder swapped for a link
// meanwhile sends nothing and replaces nothing.
//
// One drive path belongs to one Mac path. Two watched folders with one last
// name, or two names equal once normalised, would otherwise share a drive
// file, the second offload writing over the first file's only copy.
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "macos/platform_words.h"
#include "base/files.h"
#include "base/log.h"
#include "macos/finder_badge.h"
#include "macos/platform.h"
#include "scanner/scanner.h"
#include "tiering/internal.h"
#include "tiering/source_file.h"

namespace halvora::tiering {
namespace {

std::string ErrNotMounted() {
  const macos::PlatformWords& w = macos::Words();
  return "mount Halvora " + w.inFileManager + " first so offloaded " + w.homeFiles +
         " remain accessible via transparent symlinks";
}
constexpr char kErrChanged[] = "file changed during upload; left in place, will retry on next scan";
constexpr char kErrHeldOpen[] = "file is open in another program; left in place, will retry on next scan";
constexpr char kRestoreSuffix[] = ".halvora.restore";

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }
std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// By another program: the offload itself holds the file open while it works.
bool HeldOpen(const base::Context& ctx, const std::string& path) {
  std::vector<int> holders = macos::CurrentPlatform()->processes_using_path(path, ctx.stop);
  std::erase(holders, static_cast<int>(::getpid()));
  return !holders.empty();
}

struct SourceAt {
  int dir;
  std::string name;
};

// The file as it was uploaded: the same entry, untouched since.
bool Unchanged(const BlobStamp& before, const SourceAt& at) {
  struct stat st;
  if (::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  return StampOf(st) == before;
}

bool LinksIntoDrive(const std::string& path, const std::string& mountPath) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0) return false;
  const std::string mount = base::CleanPath(mountPath);
  return base::CleanPath(std::string(buf, static_cast<size_t>(n))).starts_with(mount == "/" ? mount : mount + "/");
}

// The uploaded file moved to another name: a rename changes its ctime, so
// only what a rename keeps is compared.
bool SameFile(const BlobStamp& before, const SourceAt& at) {
  struct stat st;
  if (::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  const BlobStamp now = StampOf(st);
  return now.dev == before.dev && now.ino == before.ino && now.size == before.size &&
         now.mtime.tv_sec == before.mtime.tv_sec && now.mtime.tv_nsec == before.mtime.tv_nsec;
}

bool IsLinkTo(const SourceAt& at, const std::string& target) {
  char buf[PATH_MAX];
  ssize_t n = ::readlinkat(at.dir, at.name.c_str(), buf, sizeof buf);
  return n > 0 && std::string(buf, static_cast<size_t>(n)) == target;
}

}  // namespace

// A batch outlives the mount it started on: once the drive has moved, a
// link to its old place would open nothing, and no re-pointing would come
// for it. Asked before the upload, and again under the links' lock, where
// a re-pointing cannot slip in between.
std::optional<base::Error> Daemon::driveMoved(const std::string& mountPath) {
  const std::string now = base::CleanPath(cfg_->Get()->MountPath);
  if (now == base::CleanPath(mountPath)) return std::nullopt;
  return base::Error(base::Sprintf("the drive moved to %s; left in place, will retry on next scan", now.c_str()));
}

base::Result<db::Node> Daemon::OffloadMacFile(const base::Context& ctx, const scanner::Candidate& c,
                                              const std::string& mountPath, bool mounted) {
  if (!mounted) return base::Fail(ErrNotMounted());
  std::lock_guard lock(offloadMu_);
  return offloadLocked(ctx, c, mountPath);
}

base::Result<db::Node> Daemon::offloadLocked(const base::Context& ctx, const scanner::Candidate& c,
                                             const std::string& mountPath) {
  // The link must point to the same place from wherever it is read.
  if (mountPath.empty() || mountPath.front() != '/') {
    return base::Fail(base::Sprintf("mount path must be absolute: %s", mountPath.c_str()));
  }
  if (auto moved = driveMoved(mountPath)) return base::Fail(*moved);
  auto p = connectedProvider();
  if (!p) return base::Fail(kErrNotConnected);
  auto cfg = cfg_->Get();

  const std::string& macPath = c.Path;
  auto [watched, rel] = SplitCandidatePath(macPath, c.RelPath);
  if (watched.empty()) return base::Fail(base::Sprintf("no watched folder holds %s", macPath.c_str()));
  auto opened = OpenSourceFile(watched, rel, ScannedIdentity{c.Dev, c.Ino}, HomeOwner());
  if (!opened) {
    if (opened.error().err_no() == ELOOP) {
      // Our own link into the drive, or something put there since the scan.
      return base::Fail(LinksIntoDrive(macPath, mountPath) ? std::string("file is already offloaded (symlink)")
                                                            : std::string(kErrChangedSinceScan));
    }
    return base::Fail(opened.error());
  }
  const SourceFile src = std::move(*opened);
  const struct stat& st = src.st;
  if (macos::IsDataless(st)) return base::Fail("already stored in iCloud only (uses no space on this Mac)");
  const std::string macName = BaseName(macPath);
  if (macName.size() + sizeof(kRestoreSuffix) - 1 > NAME_MAX || macName.size() + sizeof(kLinkSuffix) - 1 > NAME_MAX) {
    return base::Fail(base::Sprintf("file name too long to offload safely: %s", macName.c_str()));
  }
  const BlobStamp before = StampOf(st);
  if (HeldOpen(ctx, macPath)) return base::Fail(kErrHeldOpen);

  auto rootID = ensureCloudRoot(ctx, *p);
  if (!rootID) return base::Fail(rootID.error());

  const std::string drivePath = db::NormalizePath("/Mac/" + c.FolderName + "/" + c.RelPath);
  if (drivePath.rfind("/Mac/", 0) != 0 || DirName(drivePath) == "/Mac") {
    return base::Fail(base::Sprintf("no drive place for %s", macPath.c_str()));
  }
  const std::string driveName = BaseName(drivePath);

  // What is already at the drive path decides before any upload.
  std::optional<db::Node> existing;
  if (auto n = store_->GetNodeByPath(drivePath)) {
    if (n->IsDir) return base::Fail(base::Sprintf("a folder already exists at %s", drivePath.c_str()));
    if (n->OriginPath != macPath) {
      return base::Fail(base::Sprintf("%s in the drive belongs to another file (%s)", drivePath.c_str(),
                                      n->OriginPath.empty() ? "made in the drive" : n->OriginPath.c_str()));
    }
    existing = *n;
  } else if (!n.error().Is(db::ErrNotFound)) {
    return base::Fail(n.error());
  }

  auto parent = ensureVirtualDirPath(ctx, *rootID, DirName(drivePath));
  if (!parent) return base::Fail(parent.error().Wrap("create virtual dir path"));
  std::string parentID = *rootID;
  if (parent->Inode != db::RootInode) {
    if (parent->GDriveID.empty() || isForeign(*p, parent->GDriveID)) {
      return base::Fail(base::Sprintf("create virtual dir path: cloud folder for %s not made yet; left in "
                                      "place, will retry on next scan",
                                      parent->Path.c_str()));
    }
    parentID = parent->GDriveID;
  }

  events::Event staging;
  staging.Type = "offload_stage";
  staging.Path = macPath;
  staging.Message = base::Sprintf("Computing MD5 & uploading %s…", macName.c_str());
  staging.Progress = 5;
  staging.Bytes = st.st_size;
  staging.Data = nlohmann::ordered_json{{"stage", "staging"}, {"file_name", macName}};
  bus_->Publish(std::move(staging));

  const std::string existingID = existing ? existing->GDriveID : "";
  // A copy in the cloud the user switched away from is not replaced: the
  // upload makes a new one and the old goes once the node names it.
  const bool madeNew = existingID.empty() || isForeign(*p, existingID);
  OffloadProgress progress([this](events::Event e) { bus_->Publish(std::move(e)); }, drivePath, driveName);
  auto sent = uploadWhileHashing(ctx, *p, src.ReadPath(), driveName, parentID, existingID,
                                 [&progress](int64_t done, int64_t total) { progress(done, total); });
  if (!sent) return base::Fail(sent.error().Wrap("cloud upload failed"));
  const gdrive::UploadResult* up = &sent->upload;

  // From here a failure leaves a cloud copy that no node describes: a new
  // one goes to the cloud's trash; a replaced one is sent again from the
  // drive's own copy, when it has one, by the next upload pass.
  auto failAfterUpload = [&](base::Error e) -> base::Result<db::Node> {
    if (madeNew) {
      (void)p->DeleteFile(ctx, up->FileID);
    } else if (existing) {
      InodeGuard guard(*this, existing->Inode);
      auto cur = store_->GetNodeByInode(existing->Inode);
      if (cur && cur->State == db::StateSynced && Stamp(cur->LocalBlob).exists) {
        (void)store_->UpdateAfterWrite(cur->Inode, cur->Size, cur->Mtime);
      }
    }
    return base::Fail(std::move(e));
  };

  if (!sent->localMD5) return failAfterUpload(sent->localMD5.error().Wrap("compute md5"));
  const std::string* localMD5 = &*sent->localMD5;
  if (!Unchanged(before, SourceAt{src.dir.get(), src.name})) return failAfterUpload(base::Error(kErrChanged));
  if (!up->MD5Checksum.empty() && up->MD5Checksum != *localMD5) {
    return failAfterUpload(base::Error(
        base::Sprintf("md5 mismatch: local=%s remote=%s", localMD5->c_str(), up->MD5Checksum.c_str())));
  }
  const std::string md5 = up->MD5Checksum.empty() ? *localMD5 : up->MD5Checksum;

  events::Event linking;
  linking.Type = "offload_stage";
  linking.Path = macPath;
  linking.Message = base::Sprintf("MD5 verified — replacing %s with cloud stub…", macName.c_str());
  linking.Progress = 96;
  linking.Bytes = st.st_size;
  linking.Data = nlohmann::ordered_json{{"stage", "symlinking"}, {"file_name", macName}};
  bus_->Publish(std::move(linking));

  db::Node node;
  if (!existing) {
    db::Node n;
    n.ParentID = parent->Inode;
    n.Name = driveName;
    n.Path = drivePath;
    n.Size = st.st_size;
    n.Mode = st.st_mode & 0777;
    n.Mtime = c.Mtime;
    n.Atime = c.Atime;
    n.State = std::string(db::StateCloudOnly);
    n.GDriveID = up->FileID;
    n.MD5Hash = md5;
    n.OriginPath = macPath;
    auto made = store_->CreateNode(n);
    if (!made) {
      // Someone made a node there meanwhile; it is not ours to take over.
      return failAfterUpload(made.error().Wrap("register cloud node"));
    }
    node = *made;
  } else {
    // The drive may have changed the file since it was looked at: its
    // edits are never written over.
    std::optional<base::Error> refused;
    {
      InodeGuard guard(*this, existing->Inode);
      auto cur = store_->GetNodeByInode(existing->Inode);
      if (!cur) {
        refused = cur.error();
      } else if (cur->IsDir || cur->OriginPath != macPath || cur->State == db::StateDirty) {
        refused = base::Error(
            base::Sprintf("%s changed in the drive; left in place, will retry on next scan", drivePath.c_str()));
      } else {
        if (auto s = store_->MarkSynced(cur->Inode, up->FileID, md5, store_->Now()); !s) return base::Fail(s.error());
        if (auto s = store_->UpdateOffloadedMeta(cur->Inode, st.st_size, c.Mtime, macPath); !s) {
          return base::Fail(s.error());
        }
        if (auto s = store_->MarkCloudOnly(cur->Inode); !s) return base::Fail(s.error());
        if (!cur->LocalBlob.empty()) ::unlink(cur->LocalBlob.c_str());
        if (madeNew && !cur->GDriveID.empty() && cur->GDriveID != up->FileID) retireCopy(ctx, *p, cur->GDriveID);
        node = *cur;
        node.GDriveID = up->FileID;
        node.MD5Hash = md5;
      }
    }
    if (refused) return failAfterUpload(*refused);
  }
  node.State = std::string(db::StateCloudOnly);
  node.Size = st.st_size;
  node.OriginPath = macPath;

  // The swap: a link made beside the file, then renamed over it.
  const std::string tmpName = src.name + kLinkSuffix;
  const std::string tmp = macPath + kLinkSuffix;
  const std::string target = LinkTarget(mountPath, drivePath);
  std::unique_lock links(linksMu_);
  if (auto moved = driveMoved(mountPath)) return base::Fail(*moved);
  const int dir = src.dir.get();
  ::unlinkat(dir, tmpName.c_str(), 0);
  int rc;
  do {
    rc = ::symlinkat(target.c_str(), dir, tmpName.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Fail(base::Error::FromErrno("create symlink: symlink " + tmp, errno));
  if (!Unchanged(before, SourceAt{src.dir.get(), src.name})) {
    ::unlinkat(dir, tmpName.c_str(), 0);
    return base::Fail(kErrChanged);
  }
  if (HeldOpen(ctx, macPath)) {
    ::unlinkat(dir, tmpName.c_str(), 0);
    return base::Fail(kErrHeldOpen);
  }
  // Exchanged, not renamed over: the checks above and the swap are not one
  // step, and what the exchange hands back is checked once more. Anything
  // but the uploaded file (a link put there meanwhile) goes back in place.
  if (::renameat2(dir, tmpName.c_str(), dir, src.name.c_str(), RENAME_EXCHANGE) == 0) {
    if (!SameFile(before, SourceAt{dir, tmpName})) {
      (void)::renameat2(dir, tmpName.c_str(), dir, src.name.c_str(), RENAME_EXCHANGE);
      // Whatever stands at the working name now goes only if it is our link.
      if (IsLinkTo(SourceAt{dir, tmpName}, target)) ::unlinkat(dir, tmpName.c_str(), 0);
      return base::Fail(kErrChanged);
    }
    ::unlinkat(dir, tmpName.c_str(), 0);
  } else if (errno != EINVAL || ::renameat(dir, tmpName.c_str(), dir, src.name.c_str()) != 0) {
    // EINVAL: a file system without exchange; the plain rename follows the checks.
    int e = errno;
    ::unlinkat(dir, tmpName.c_str(), 0);
    return base::Fail(base::Error::FromErrno("replace file with symlink: rename " + tmp + " " + macPath, e));
  }
  links.unlock();

  macos::ApplyFinderCloudBadge(cfg->CacheDir, macPath);

  // A cloud on this disk took the bytes without giving any back: the row
  // says so and adds nothing to what the disk got back.
  if (std::string why = whyMovesFreeNothing(); !why.empty()) {
    report("evict", drivePath, base::Sprintf("Offloaded %s to cloud (%s; symlink kept)", macPath.c_str(), why.c_str()), 0,
           true);
  } else {
    std::string msg = base::Sprintf("Offloaded %s to cloud (reclaimed %s, symlink kept)", macPath.c_str(),
                                    macos::Words().ssdSpace.c_str());
    report("evict", drivePath, msg, st.st_size, true);
  }
  return node;
}

OffloadTotals Daemon::AutoOffloadMacFoldersUnderPressure(const base::Context& ctx, const std::string& mountPath,
                                                         bool mounted, int most) {
  OffloadTotals out;
  auto cfg = cfg_->Get();
  if (!cfg->AutoOffloadMacFolders || !mounted || !connectedProvider()) return out;
  if (!automaticMovesOff().empty()) return out;
  const bool pressure = isUnderDiskPressure(*cfg);
  const int limit = most > 0 ? most : kAutoOffloadBatch;
  scanner::ScanResult scan = scanner::ScanWatchedFolders(*cfg, !pressure, limit);
  for (const scanner::Candidate& c : scan.Candidates) {
    if (ctx.Done()) break;
    // A batch or an archive holds the lock for as long as its upload
    // takes; the eviction loop does not wait behind it.
    std::unique_lock lock(offloadMu_, std::try_to_lock);
    if (!lock.owns_lock()) break;
    auto node = offloadLocked(ctx, c, mountPath);
    lock.unlock();
    if (!node) continue;
    ++out.files;
    out.bytes += node->Size;
    if (!isUnderDiskPressure()) break;
  }
  return out;
}

}  // namespace halvora::tiering

// Folder archives: an application or an idle project leaves this machine
// as one gzipped tar in the drive's "/Archive" folders, and comes back from
// it on request.
//
// The local folder is the user's only copy until the very end, so it is
// removed only once the archive was read back whole, the cloud reported the
// same MD5, the drive registered it, and a final walk found nothing that the
// archive does not hold: not only files newer than the start, but anything
// moved in with an old time (mv, cp -p, unzip) or made empty meanwhile.
//
// A restore unpacks beside the destination and moves the result into place
// with one rename that never replaces anything, so a folder that appeared
// there in the meantime is kept. It starts only when the disk keeps room to
// spare afterwards: a restore that just fits would leave the running system
// a full disk.
//
// Pipes, sockets and devices cannot travel in a tar: both ways, what was
// left out is named in the final message and the activity log rather than
// lost without a word.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "macos/platform_words.h"
#include "base/files.h"
#include "base/log.h"
#include "devclean/home.h"
#include "devclean/removal.h"
#include "tiering/internal.h"
#include "tiering/place_dir.h"
#include "tiering/source_file.h"
#include "tiering/tar_gz.h"

namespace halvora::tiering {
namespace {

constexpr char kAppsDir[] = "/Archive/Apps";
constexpr char kProjectsDir[] = "/Archive/Projects";
constexpr char kArchivePrefix[] = "/Archive/";
constexpr char kRestoringSuffix[] = ".halvora-restoring";
constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kSpaceMargin = 512 * kMiB;

// "myapp-2026-12-12-071500.tar.gz", in local time.
std::string ArchiveName(const std::string& folderName, std::time_t now) {
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%S", &tm);
  return base::Sprintf("%s-%s.tar.gz", folderName.c_str(), stamp);
}

// Deletes the staging archive on every way out.
class StagingFile {
 public:
  explicit StagingFile(std::string path) : path_(std::move(path)) {}
  ~StagingFile() { ::unlink(path_.c_str()); }
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;

 private:
  std::string path_;
};

ArchiveResult Failed(base::Error e) { return ArchiveResult{std::nullopt, std::move(e), {}}; }

}  // namespace

base::Result<macos::DiskUsageInfo> Daemon::restoreSpace(int dirFd, const std::string& path) {
  if (opts_.restoreSpace) return opts_.restoreSpace(dirFd, path);
  struct statvfs vfs {};
  if (::fstatvfs(dirFd, &vfs) != 0) return base::Fail(base::Error::FromErrno("statfs " + path, errno));
  return macos::DiskUsageFromCounts(vfs.f_blocks, vfs.f_bavail, vfs.f_frsize);
}

ArchiveResult Daemon::ArchiveApp(const base::Context& ctx, const std::string& appPath, int64_t expectedBytes,
                                 const ProgressFn& progress, const RemoveFn& remove) {
  return archiveTree(ctx, appPath, expectedBytes, progress, archiveOpts{kAppsDir, "app", true, remove});
}

ArchiveResult Daemon::ArchiveProject(const base::Context& ctx, const std::string& projectPath,
                                     int64_t expectedBytes, const ProgressFn& progress) {
  return archiveTree(ctx, projectPath, expectedBytes, progress,
                     archiveOpts{kProjectsDir, "project", false,
                                 [](const std::string& p) { return devclean::Remove(p); }});
}

ArchiveResult Daemon::archiveTree(const base::Context& ctx, const std::string& folderPath, int64_t expectedBytes,
                                  const ProgressFn& progressFn, const archiveOpts& opts) {
  auto progress = [&](int pct, const std::string& msg) {
    if (progressFn) progressFn(pct, msg);
  };
  std::lock_guard lock(offloadMu_);

  const std::string path = base::CleanPath(folderPath);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Failed(base::Error::FromErrno("lstat " + path, errno));
  if (!S_ISDIR(st.st_mode)) return Failed(base::Error("not a folder"));

  auto p = providerFn_ ? providerFn_() : nullptr;
  if (!p || !p->IsAuthenticated()) return Failed(base::Error("cloud storage is not connected"));
  if (p->Name() == "simulated") {
    return Failed(base::Error(
        "connect Google Drive first — the local sandbox stores files on this same disk, so archiving would free "
        "nothing"));
  }

  auto cfg = cfg_->Get();
  const macos::DiskUsageInfo du = diskUsage(*cfg);
  const int64_t needed = std::max<int64_t>(expectedBytes, 0) + kSpaceMargin;
  if (du.TotalBytes > 0 && du.FreeBytes < static_cast<uint64_t>(needed)) {
    return Failed(base::Error(base::Sprintf(
        "not enough free space to build the archive (needs about %lld MB) — delete some build artifacts first",
        static_cast<long long>(needed / kMiB))));
  }

  auto rootID = ensureCloudRoot(ctx, *p);
  if (!rootID) return Failed(rootID.error());
  auto folder = ensureVirtualDirPath(ctx, *rootID, opts.dir);
  if (!folder) return Failed(folder.error().Wrap("create archive folder"));
  // An upload without its folder's cloud id would land in the cloud root.
  if (folder->GDriveID.empty() || isForeign(*p, folder->GDriveID)) {
    return Failed(base::Error(
        base::Sprintf("create archive folder: cloud folder for %s could not be made", opts.dir.c_str())));
  }

  const std::string folderName = LastName(path);
  const auto start = std::chrono::system_clock::now();
  const std::string name = ArchiveName(folderName, std::chrono::system_clock::to_time_t(start));
  const std::string drivePath = ChildPath(opts.dir, name);
  const std::string staging = base::JoinPath(cfg->CacheDir, "staging");
  if (auto s = base::MakeDirs(staging, 0700); !s) return Failed(s.error());
  const std::string archivePath = base::JoinPath(staging, name);
  StagingFile cleanup(archivePath);

  const std::string packing = base::Sprintf("Packing %s…", folderName.c_str());
  progress(1, packing);
  PackedList packed;
  SkippedList skipped;
  // In the home every packed file must be its owner's; the machine's own
  // places (an app installed for everyone) hold root's files by right.
  const std::string home = devclean::cacheHome ? base::CleanPath(devclean::cacheHome()) : std::string();
  const bool inHome = !home.empty() && home != "/" && home.front() == '/' && path.starts_with(home + "/");
  const std::optional<uid_t> owner = inHome ? std::optional<uid_t>(HomeOwner()) : std::nullopt;
  auto entries = writeTarGz(ctx, path, archivePath, opts.keepAll,
                            [&](int64_t done) {
                              if (expectedBytes <= 0) return;
                              int64_t pct = 1 + done * 44 / expectedBytes;
                              progress(static_cast<int>(std::min<int64_t>(pct, 45)), packing);
                            },
                            &packed, &skipped, owner);
  if (!entries) return Failed(entries.error().Wrap("pack project"));

  progress(46, "Verifying archive…");
  auto read = verifyTarGz(archivePath);
  if (!read) return Failed(read.error().Wrap("archive verification failed"));
  if (*read != *entries) {
    return Failed(base::Error(base::Sprintf("archive verification failed: %lld of %lld entries readable",
                                            static_cast<long long>(*read), static_cast<long long>(*entries))));
  }

  auto localMD5 = computeFileMD5(archivePath, ctx.stop);
  if (!localMD5) return Failed(localMD5.error());
  struct stat ast;
  if (::stat(archivePath.c_str(), &ast) != 0) return Failed(base::Error::FromErrno("stat " + archivePath, errno));
  const int64_t size = ast.st_size;

  // Two archives of one folder within a second share a name; the second
  // must not reach the cloud only to find its place taken.
  if (auto n = store_->GetNodeByPath(drivePath); n) {
    return Failed(base::Error(base::Sprintf("%s already exists in the drive", drivePath.c_str())));
  } else if (!n.error().Is(db::ErrNotFound)) {
    return Failed(n.error());
  }

  auto up = p->UploadFile(ctx, archivePath, name, folder->GDriveID, "", [&](int64_t done, int64_t total) {
    if (total <= 0) return;
    progress(static_cast<int>(50 + done * 45 / total),
             base::Sprintf("Uploading %s (%lld%%)", name.c_str(), static_cast<long long>(done * 100 / total)));
  });
  if (!up) return Failed(up.error().Wrap("upload failed"));
  if (!up->MD5Checksum.empty() && up->MD5Checksum != *localMD5) {
    return Failed(base::Error(base::Sprintf("upload checksum mismatch (local %s, cloud %s); local project kept",
                                            localMD5->c_str(), up->MD5Checksum.c_str())));
  }

  db::Node n;
  n.ParentID = folder->Inode;
  n.Name = name;
  n.Path = drivePath;
  n.Size = size;
  n.Mode = 0644;
  n.State = std::string(db::StateCloudOnly);
  n.GDriveID = up->FileID;
  n.MD5Hash = *localMD5;
  n.OriginPath = path;
  auto node = store_->CreateNode(n);
  if (!node) return Failed(node.error().Wrap("register archive"));

  progress(97, "Checking nothing changed…");
  if (std::string changed = changedSince(path, start, opts.keepAll, &packed); !changed.empty()) {
    return ArchiveResult{*node, base::Error(base::Sprintf(
                                    "%s changed during archiving — the cloud copy is saved but the local folder "
                                    "was kept",
                                    changed.c_str())),
                         {}};
  }

  progress(98, "Removing local copy…");
  if (opts.remove) {
    if (auto s = opts.remove(path); !s) {
      return ArchiveResult{*node, s.error().Wrap("archive uploaded, but removing the local folder failed"), {}};
    }
  }

  std::string msg = base::Sprintf("Archived %s %s to the cloud (%lld MB) and removed it from this %s",
                                  opts.kind.c_str(), folderName.c_str(), static_cast<long long>(size / kMiB),
                                  macos::Words().computer.c_str());
  if (!skipped.empty()) msg += "; " + skipped.Summary("archived");
  report("evict", drivePath, msg, size, true);
  progress(100, msg);
  return ArchiveResult{*node, std::nullopt, std::move(skipped)};
}

base::Result<RestoreResult> Daemon::RestoreProject(const base::Context& ctx, int64_t inode,
                                                   const ProgressFn& progressFn) {
  auto progress = [&](int pct, const std::string& msg) {
    if (progressFn) progressFn(pct, msg);
  };
  auto node = store_->GetNodeByInode(inode);
  if (!node) return base::Fail(node.error());
  if (node->OriginPath.empty() || !node->Path.starts_with(kArchivePrefix) || node->IsDir) {
    return base::Fail("not an archived project");
  }
  const std::string dest = base::CleanPath(node->OriginPath);
  const std::string exists = base::Sprintf("%s already exists — move it away first", dest.c_str());
  // The folder comes back into a tree its owner controls: it is opened
  // once, past no link of theirs, and everything below goes through it.
  auto place = OpenPlaceDir(dest);
  if (!place) return base::Fail(place.error());
  const int dir = place->fd.get();
  struct stat st;
  if (::fstatat(dir, place->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return base::Fail(exists);
  if (errno != ENOENT) return base::FailErrno("lstat " + dest, errno);

  progress(5, base::Sprintf("Downloading %s…", node->Name.c_str()));
  base::Status hydrated = fs_ ? fs_->EnsureHydrated(ctx, *node) : base::Fail("no drive attached");
  if (!hydrated) return base::Fail(hydrated.error().Wrap("download failed"));
  auto fresh = store_->GetNodeByInode(inode);
  if (!fresh) return base::Fail(fresh.error().Wrap("download failed"));
  if (fresh->LocalBlob.empty()) return base::Fail("download failed: no local copy");

  progress(60, "Unpacking…");
  // What the archive unpacks to must fit beside the place, with room to
  // spare, before the first byte is written: a small archive can hold a
  // great deal.
  auto space = restoreSpace(dir, dest);
  if (!space) return base::Fail(space.error().Wrap("unpack failed"));
  const int64_t free = static_cast<int64_t>(std::min<uint64_t>(space->FreeBytes, INT64_MAX / 2));
  // The same margin the archive's building keeps. The eviction floor is
  // not it: that is where offloading starts, and a disk below it is the
  // very disk a user restores a small project onto.
  const int64_t keepFree = kSpaceMargin;
  auto needed = unpackedSize(fresh->LocalBlob, free);
  if (!needed) return base::Fail(needed.error().Wrap("unpack failed"));
  if (*needed > free - keepFree) {
    // Counting stops once past what is free: then the size is a floor.
    return base::Fail(base::Sprintf(
        "unpack failed: %s unpacks to %s%lld MB, but only %lld MB is free for %s and %lld MB must stay free after it",
        node->Name.c_str(), *needed > free ? "at least " : "", static_cast<long long>((*needed + kMiB - 1) / kMiB),
        static_cast<long long>(free / kMiB), dest.c_str(), static_cast<long long>((keepFree + kMiB - 1) / kMiB)));
  }
  const std::string tmpLeaf = place->leaf + kRestoringSuffix;
  const std::string tmp = dest + kRestoringSuffix;
  (void)RemoveAt(dir, tmpLeaf, tmp);
  SkippedList skipped;
  if (auto s = extractTarGzAt(fresh->LocalBlob, dir, tmpLeaf, tmp, &place->st, &skipped); !s) {
    (void)RemoveAt(dir, tmpLeaf, tmp);
    return base::Fail(s.error().Wrap("unpack failed"));
  }
  if (::renameat2(dir, tmpLeaf.c_str(), dir, place->leaf.c_str(), RENAME_NOREPLACE) != 0) {
    const int e = errno;
    (void)RemoveAt(dir, tmpLeaf, tmp);
    if (e == EEXIST) return base::Fail(exists);
    return base::FailErrno("rename " + tmp + " " + dest, e);
  }

  {
    // The archive stays in the cloud and the drive; only the downloaded
    // copy goes.
    InodeGuard guard(*this, inode);
    (void)::unlink(fresh->LocalBlob.c_str());
    (void)store_->MarkCloudOnly(inode);
  }

  std::string msg = base::Sprintf("Restored %s", LastName(dest).c_str());
  if (!skipped.empty()) msg += "; " + skipped.Summary("restored");
  report("hydrate", node->Path, msg, node->Size, true);
  progress(100, msg);
  return RestoreResult{dest, std::move(skipped)};
}

}  // namespace halvora::tiering

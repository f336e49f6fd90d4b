// Hydration: a cloud-only file's contents come back into its blob. The
// download lands beside the blob (".part") and is renamed into place only
// once its size and MD5 match the node, so a reader never sees half a file
// and a damaged download never passes for the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>
#include <strings.h>

#include "macos/platform_words.h"
#include "base/files.h"
#include "base/log.h"
#include "vfs/unified_fs.h"

namespace halvora::vfs {

base::Status UnifiedFS::EnsureHydrated(const base::Context& ctx, const db::Node& node) {
  if (node.IsDir || node.State != db::StateCloudOnly) return {};
  if (node.GDriveID.empty()) return base::Fail(kErrNoGDriveID);
  int64_t inode = node.Inode;
  return hydrateGroup_.Do(ctx, base::Sprintf("inode-%lld", static_cast<long long>(inode)),
                          [this, inode](const base::Context& c) { return hydrate(c, inode); });
}

namespace {

// Files up to this size are fetched ahead; at most this many of a folder,
// this many at a time. A fetch of a small file is mostly waiting (for the
// cloud's answer, for the copy's fsync), so several overlap well.
constexpr int64_t kPrefetchMaxBytes = 1 << 20;
constexpr size_t kPrefetchMaxFiles = 512;
constexpr size_t kPrefetchParallel = 6;

}  // namespace

void UnifiedFS::PrefetchFolder(const db::Node& fetched) {
  if (fetched.IsDir || fetched.Size > kPrefetchMaxBytes) return;
  const int64_t folder = fetched.ParentID;
  {
    std::lock_guard l(prefetchMu_);
    if (!prefetching_.insert(folder).second) return;
  }
  if (!background_.Go([this, folder](std::stop_token stop) { prefetch(stop, folder); })) {
    std::lock_guard l(prefetchMu_);
    prefetching_.erase(folder);
  }
}

void UnifiedFS::prefetch(std::stop_token stop, int64_t folder) {
  std::vector<int64_t> todo;
  if (auto kids = store_->ListChildren(folder)) {
    for (const db::Node& n : *kids) {
      if (n.IsDir || n.State != db::StateCloudOnly || n.GDriveID.empty() || n.Size > kPrefetchMaxBytes) continue;
      todo.push_back(n.Inode);
      if (todo.size() == kPrefetchMaxFiles) break;
    }
  }
  const base::Context ctx = base::Context::Background().WithStop(stop);
  std::atomic<size_t> next{0};
  // One failed fetch ends the prefetch: a cloud that cannot be reached would
  // otherwise report a failure for every file of the folder that nobody
  // asked for yet.
  std::atomic<bool> failed{false};
  auto work = [&] {
    for (size_t i; !failed && (i = next++) < todo.size() && !stop.stop_requested();) {
      const int64_t inode = todo[i];
      // Shared with a program's own fetch of the same file, and a file
      // fetched, evicted or removed meanwhile is passed over by hydrate.
      auto s = hydrateGroup_.Do(ctx, base::Sprintf("inode-%lld", static_cast<long long>(inode)),
                                [this, inode](const base::Context& c) { return hydrate(c, inode); });
      if (!s) failed = true;
    }
  };
  {
    std::vector<std::jthread> fetchers;
    for (size_t t = 1; t < std::min(kPrefetchParallel, todo.size()); ++t) fetchers.emplace_back(work);
    work();
  }
  std::lock_guard l(prefetchMu_);
  prefetching_.erase(folder);
}

int UnifiedFS::HydrationWaiters(int64_t inode) const {
  return hydrateGroup_.Waiters(base::Sprintf("inode-%lld", static_cast<long long>(inode)));
}

base::Status UnifiedFS::verifyDownload(const base::Context& ctx, const db::Node& n, const std::string& part) {
  auto d = DigestFile(part, ctx.stop);
  if (!d) return base::Fail(d.error());
  if (d->size != n.Size) {
    return base::Fail(base::Sprintf("downloaded copy has %lld bytes, the file has %lld",
                                    static_cast<long long>(d->size), static_cast<long long>(n.Size)),
                      base::ErrorKind::kInvalid);
  }
  if (!n.MD5Hash.empty() && ::strcasecmp(d->md5.c_str(), n.MD5Hash.c_str()) != 0) {
    return base::Fail("downloaded copy does not match the file's MD5 (got " + d->md5 + ", want " + n.MD5Hash + ")",
                      base::ErrorKind::kInvalid);
  }
  return {};
}

base::Status UnifiedFS::hydrate(const base::Context& ctx, int64_t inode) {
  InodeLock held(*this, inode);

  auto got = store_->GetNodeByInode(inode);
  if (!got) return base::Fail(got.error());
  const db::Node& n = *got;
  if (n.IsDir || n.State != db::StateCloudOnly) return {};  // hydrated meanwhile
  if (n.GDriveID.empty()) return base::Fail(kErrNoGDriveID);

  // The copy is read where it is, whichever cloud the user chose since.
  auto p = Provider();
  if (!p || !p->CanReach(n.GDriveID)) return base::Fail(kErrNotConnected);

  std::string blob = n.LocalBlob.empty() ? store_->BlobPathForInode(inode) : n.LocalBlob;
  if (auto s = base::MakeDirs(base::CleanPath(base::JoinPath(blob, "..")), 0700); !s) return s;

  publish("hydrate", n.Path, base::Sprintf("Hydrating %s from cloud...", n.Name.c_str()), 0, n.Size);

  std::string part = blob + ".part";
  auto failed = [&](const base::Error& e) -> base::Status {
    ::unlink(part.c_str());
    publish("error", n.Path, base::Sprintf("Hydration failed for %s: %s", n.Name.c_str(), e.message().c_str()), 0,
            0);
    return base::Fail(e);
  };

  // Made private before a byte lands in it; the provider then writes into
  // the existing file, which keeps its mode.
  ::unlink(part.c_str());
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failed(base::Error::FromErrno("open " + part, errno));
  ::close(fd);

  int last = -1;
  auto progress = [&](int64_t done, int64_t total) {
    if (total <= 0) return;
    int pct = static_cast<int>(done * 100 / total);
    if (pct >= last + 10 || pct == 100) {
      last = pct;
      publish("hydrate", n.Path, base::Sprintf("Hydrating %s (%d%%)", n.Name.c_str(), pct), pct, done);
    }
  };
  if (auto s = p->DownloadFile(ctx, n.GDriveID, part, progress); !s) return failed(s.error());
  if (auto s = verifyDownload(ctx, n, part); !s) return failed(s.error());
  ::chmod(part.c_str(), 0600);

  if (::rename(part.c_str(), blob.c_str()) != 0) {
    int e = errno;
    ::unlink(part.c_str());
    return base::FailErrno("rename " + part + " " + blob, e);
  }

  // On failure the blob stays and the node stays cloud-only, so the next
  // open downloads it again.
  if (auto s = store_->MarkSynced(inode, n.GDriveID, n.MD5Hash, NowUnix()); !s) return s;

  std::string msg = base::Sprintf("Hydrated %s to %s", n.Name.c_str(), macos::Words().localCache.c_str());
  if (auto s = store_->LogActivity("hydrate", n.Path, msg, n.Size); !s) {
    base::Logf("activity log: %s", s.error().message().c_str());
  }
  publish("hydrate", n.Path, msg, 100, n.Size);
  return {};
}

}  // namespace halvora::vfs

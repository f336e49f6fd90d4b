// Eviction: dropping the local copy of files whose contents are safely in
// the cloud. A normal pass drops files nobody read for StaleDays; under
// disk pressure (the cache above its cap, or the volume below its minimum
// free share) it drops the least recently read ones until the cache is
// under 85 % of the cap and free space is back; a forced pass drops the 200
// least recently read regardless. The node stays listed as CLOUD_ONLY and
// the filesystem hydrates it again on the next open.
#include <cerrno>
#include <cstdio>

#include "macos/platform_words.h"
#include "base/log.h"
#include "tiering/internal.h"
#include "base/saturating.h"

namespace halvora::tiering {

EvictResult Daemon::RunEvictionPass(bool forceAll) {
  auto cfg = cfg_->Get();
  auto stats = store_->Stats();
  if (!stats) return {};
  const int64_t cap = base::SaturatingMul(cfg->CacheCapGB, int64_t{1} << 30);
  const auto du = diskUsage(*cfg);
  const bool diskShort = du.TotalBytes > 0 && du.FreePercent < static_cast<double>(cfg->MinFreeDiskPercent);
  const bool pressure = (cap > 0 && stats->LocalCacheBytes > cap) || diskShort;

  auto candidates = (forceAll || pressure) ? store_->ListOldestSyncedCandidates(kPressureCandidates)
                                           : store_->ListStaleCandidates(cfg->StaleDays);
  if (!candidates || candidates->empty()) return {};

  EvictResult result;
  int64_t current = stats->LocalCacheBytes;
  const int64_t target = cap / 100 * 85;
  for (const auto& n : *candidates) {
    if (!EvictNode(n.Inode)) continue;
    ++result.files;
    result.bytes += n.Size;
    current -= n.Size;
    if (forceAll || !pressure) continue;
    // Stop once both the cap and the free space are fine again. Without a
    // cap only free space counts; a volume that reports nothing never
    // holds the pass back.
    if (cap > 0 && current >= target) continue;
    auto now = diskUsage(*cfg);
    if (now.TotalBytes == 0 || now.FreePercent >= static_cast<double>(cfg->MinFreeDiskPercent)) break;
  }
  return result;
}

base::Status Daemon::EvictNode(int64_t inode) {
  InodeGuard guard(*this, inode);
  if (fs_ && fs_->ActiveHandleCount(inode) > 0) return base::Fail(kErrInUse);

  auto n = store_->GetNodeByInode(inode);
  if (!n) return base::Fail(n.error());
  if (n->IsDir) return base::Fail(kErrIsDir);
  if (n->State == db::StateCloudOnly) return {};
  if (n->State != db::StateSynced || n->GDriveID.empty() || n->MD5Hash.empty()) return base::Fail(kErrNotVerified);
  if (n->Pinned) return base::Fail(kErrPinned);

  if (!n->LocalBlob.empty() && std::remove(n->LocalBlob.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Error::FromErrno("remove " + n->LocalBlob, errno).Wrap("remove local blob"));
  }
  if (auto s = store_->MarkCloudOnly(inode); !s) return s;

  std::string msg = base::Sprintf("Evicted %s to cloud (reclaimed %s)", n->Name.c_str(), macos::Words().diskSpace.c_str());
  report("evict", n->Path, msg, n->Size, true);
  return {};
}

}  // namespace halvora::tiering

// Construction, the per-inode locks, the recent-access record with the
// writes-settled timer and the quota cache. Hydration, blob opening and
// Recently Deleted have files of their own.
#include "vfs/unified_fs.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/files.h"
#include "macos/platform.h"
#include "vfs/space_reserve.h"

namespace halvora::vfs {

UnifiedFS::UnifiedFS(std::shared_ptr<db::Store> store, std::shared_ptr<config::Live> cfg,
                     std::shared_ptr<events::Bus> bus, gdrive::ProviderGetter providerFn, Options opts)
    : store_(std::move(store)),
      cfg_(std::move(cfg)),
      bus_(std::move(bus)),
      providerFn_(std::move(providerFn)),
      opts_(std::move(opts)),
      uid_(static_cast<uint32_t>(::getuid())),
      gid_(static_cast<uint32_t>(::getgid())),
      pruneAt_(opts_.recentPruneAbove),
      writeTimer_(opts_.writesSettledDelay, [this] {
        std::function<void()> fn;
        {
          std::lock_guard lock(recentMu_);
          fn = onWriteClose_;
        }
        if (fn) fn();
      }) {
  if (!opts_.now) opts_.now = macos::CurrentPlatform()->now;
  if (store_) blobPool_ = std::make_unique<BlobPool>(base::CleanPath(store_->BlobsDir()));
  // Made while there is room, for the day the disk fills.
  if (auto c = cfg_ ? cfg_->Get() : nullptr) (void)SpaceReserve::For(c->CacheDir);
}

UnifiedFS::~UnifiedFS() = default;

std::unique_ptr<UnifiedFS> NewUnifiedFS(std::shared_ptr<db::Store> store, std::shared_ptr<config::Live> cfg,
                                        std::shared_ptr<events::Bus> bus, gdrive::ProviderGetter providerFn,
                                        UnifiedFS::Options opts) {
  return std::make_unique<UnifiedFS>(std::move(store), std::move(cfg), std::move(bus), std::move(providerFn),
                                     std::move(opts));
}

UnifiedFS::WallClock::time_point UnifiedFS::now() const { return opts_.now(); }

int64_t UnifiedFS::NowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

void UnifiedFS::publish(std::string type, std::string path, std::string message, int progress, int64_t bytes) {
  if (!bus_) return;
  events::Event e;
  e.Type = std::move(type);
  e.Path = std::move(path);
  e.Message = std::move(message);
  e.Progress = progress;
  e.Bytes = bytes;
  e.Timestamp = NowUnix();
  bus_->Publish(std::move(e));
}

// ---- recent access

void UnifiedFS::SetOnWriteClose(std::function<void()> fn) {
  std::lock_guard lock(recentMu_);
  onWriteClose_ = std::move(fn);
}

void UnifiedFS::noteAccess(int64_t inode) {
  auto t = now();
  std::lock_guard lock(recentMu_);
  recent_[inode] = t;
  if (recent_.size() > pruneAt_) {
    std::erase_if(recent_, [&](const auto& kv) { return t - kv.second >= opts_.inUseWindow; });
    // A burst of new files keeps every entry inside the window: scanning
    // again at the next call would cost a pass over the whole map per open.
    // The next scan waits until the map has doubled, so each entry is
    // scanned a bounded number of times and the map stays within twice the
    // files in use.
    pruneAt_ = std::max(opts_.recentPruneAbove, 2 * recent_.size());
  }
}

void UnifiedFS::noteWrite(int64_t inode) {
  noteAccess(inode);
  writeTimer_.Restart();
}

int UnifiedFS::ActiveHandleCount(int64_t inode) {
  auto t = now();
  std::lock_guard lock(recentMu_);
  auto it = recent_.find(inode);
  return it != recent_.end() && t - it->second < opts_.inUseWindow ? 1 : 0;
}

// ---- per-inode locks

void UnifiedFS::LockInode(int64_t inode) { inodeLocks_.Lock(inode); }

void UnifiedFS::UnlockInode(int64_t inode) { inodeLocks_.Unlock(inode); }

// ---- quota cache

std::optional<gdrive::QuotaInfo> UnifiedFS::CachedQuota() {
  std::optional<gdrive::QuotaInfo> value;
  bool stale;
  {
    std::shared_lock lock(quotaMu_);
    value = cachedQuota_;
    stale = now() - quotaFetched_ > opts_.quotaRefreshInterval;
  }
  if (stale) {
    std::unique_lock lock(quotaMu_);
    auto t = now();
    if (t - quotaFetched_ > opts_.quotaRefreshInterval) {
      quotaFetched_ = t;
      background_.Go([this](std::stop_token stop) { refreshQuota(stop); });
    }
  }
  return value;
}

void UnifiedFS::refreshQuota(std::stop_token stop) {
  auto p = Provider();
  if (!p || !p->IsAuthenticated()) return;
  base::Context ctx = base::Context::Background().WithStop(stop).WithTimeout(opts_.quotaFetchLimit);
  auto q = p->StorageQuota(ctx);
  if (!q) return;  // the old value stays; the next refresh may start after the interval
  std::unique_lock lock(quotaMu_);
  cachedQuota_ = std::move(*q);
}

// ---- cloud deletes against restores

base::Status UnifiedFS::RunCloudDelete(const std::string& gdriveID, const std::function<base::Status()>& del) {
  if (gdriveID.empty()) return del();
  base::KeyedMutex::Guard g(&cloudIDLocks_, gdriveID);
  auto n = store_->GetNodeByGDriveID(gdriveID);
  if (n) return {};
  // Unsure whether a restore holds the file: keep the operation queued.
  if (!n.error().Is(db::ErrNotFound)) return base::Fail(n.error());
  return del();
}

std::vector<base::Status> UnifiedFS::RunCloudDeletes(const std::vector<std::string>& gdriveIDs,
                                                     const CloudDeletes& del) {
  std::vector<std::string> keys;
  for (const auto& id : gdriveIDs)
    if (!id.empty()) keys.push_back(id);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<std::unique_ptr<base::KeyedMutex::Guard>> held;
  held.reserve(keys.size());
  for (const auto& k : keys) held.push_back(std::make_unique<base::KeyedMutex::Guard>(&cloudIDLocks_, k));

  std::vector<base::Status> out(gdriveIDs.size());
  std::vector<std::string> send;
  std::vector<size_t> sentAt;
  for (size_t i = 0; i < gdriveIDs.size(); ++i) {
    const std::string& id = gdriveIDs[i];
    if (!id.empty()) {
      auto n = store_->GetNodeByGDriveID(id);
      if (n) continue;  // a restore took the file back: nothing to trash
      if (!n.error().Is(db::ErrNotFound)) {
        out[i] = base::Fail(n.error());
        continue;
      }
    }
    send.push_back(id);
    sentAt.push_back(i);
  }
  if (send.empty()) return out;
  auto answers = del(send);
  for (size_t k = 0; k < sentAt.size(); ++k) {
    out[sentAt[k]] = k < answers.size() ? std::move(answers[k]) : base::Fail("delete: no answer for " + send[k]);
  }
  return out;
}

}  // namespace halvora::vfs

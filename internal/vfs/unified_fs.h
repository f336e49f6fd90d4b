// The unified drive's shared state, between the metadata store with its
// blob cache, the active cloud provider, and everything that reads or
// changes the drive (the NFS adapter, the tiering engine, the dashboard).
//
// It owns five things: the per-inode locks that serialise hydration,
// upload and eviction of one file; hydration, which brings a cloud-only
// file back into its blob once however many callers ask at the same
// moment; the recent-access record and the writes-settled timer that tell
// the tiering engine a file is in use or has stopped changing; a cached
// copy of the cloud quota; and Recently Deleted, where removed files stay
// restorable for 30 days from a kept local copy or the cloud's trash.
//
// The daemon builds one instance and keeps it for the life of the process.
// Every clock, delay and period is an option so tests run in milliseconds.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "db/store.h"
#include "events/bus.h"
#include "gdrive/file_md5.h"
#include "gdrive/provider.h"
#include "vfs/blob_pool.h"
#include "base/sync/keyed_mutex.h"
#include "base/sync/settle_timer.h"
#include "base/sync/shared_call.h"
#include "base/sync/task_group.h"

namespace halvora::vfs {

inline constexpr int kDeletedKeepDays = 30;
inline constexpr std::chrono::seconds kWritesSettledDelay{11};
inline constexpr std::chrono::seconds kInUseWindow{10};
inline constexpr size_t kRecentPruneAbove = 4096;
inline constexpr std::chrono::seconds kQuotaRefreshInterval{60};
inline constexpr std::chrono::seconds kQuotaFetchLimit{5};
inline constexpr std::chrono::seconds kCloudCallLimit{30};
// A file's access time is written to the store at most this often.
inline constexpr std::chrono::seconds kAtimeRefresh{60};

inline constexpr const char* kErrNoGDriveID = "cannot hydrate file without gdrive_id";
inline constexpr const char* kErrNotConnected = "cloud provider not connected";
inline constexpr const char* kErrDeletedGone = "not in Recently Deleted any more";
inline constexpr const char* kErrNoCopyLeft = "no copy of this file is left";
inline constexpr const char* kErrConnectToRestore = "connect your cloud storage to restore this file";

class UnifiedFS {
 public:
  using WallClock = std::chrono::system_clock;
  using SteadyClock = std::chrono::steady_clock;

  struct Options {
    // The wall clock for deletion times, access times and ages; the
    // platform's when empty. Timers always wait in real (steady) time.
    std::function<WallClock::time_point()> now;
    SteadyClock::duration writesSettledDelay = kWritesSettledDelay;
    WallClock::duration inUseWindow = kInUseWindow;
    size_t recentPruneAbove = kRecentPruneAbove;
    WallClock::duration quotaRefreshInterval = kQuotaRefreshInterval;
    SteadyClock::duration quotaFetchLimit = kQuotaFetchLimit;
    SteadyClock::duration cloudCallLimit = kCloudCallLimit;
    int keepDeletedDays = kDeletedKeepDays;
  };

  // Empty maps, no quota yet, and the process's user and group ids.
  UnifiedFS(std::shared_ptr<db::Store> store, std::shared_ptr<config::Live> cfg, std::shared_ptr<events::Bus> bus,
            gdrive::ProviderGetter providerFn, Options opts);
  UnifiedFS(std::shared_ptr<db::Store> store, std::shared_ptr<config::Live> cfg, std::shared_ptr<events::Bus> bus,
            gdrive::ProviderGetter providerFn)
      : UnifiedFS(std::move(store), std::move(cfg), std::move(bus), std::move(providerFn), Options{}) {}
  // Stops the timer and background work (downloads, quota refresh) and
  // waits for them.
  ~UnifiedFS();
  UnifiedFS(const UnifiedFS&) = delete;
  UnifiedFS& operator=(const UnifiedFS&) = delete;

  // ---- shared pieces, for the NFS adapter and the tiering engine

  db::Store& store() const { return *store_; }
  std::shared_ptr<const config::Config> Config() const { return cfg_->Get(); }
  events::Bus& bus() const { return *bus_; }
  // The active provider, asked anew on every call; may be empty.
  std::shared_ptr<gdrive::Provider> Provider() const { return providerFn_ ? providerFn_() : nullptr; }
  uint32_t uid() const { return uid_; }
  uint32_t gid() const { return gid_; }
  // The current Unix second by this object's clock.
  int64_t NowUnix() const;

  // ---- recent access and the writes-settled hook

  // Sets the function called once writes have settled (the upload nudge).
  // It runs on the timer's thread and must not block.
  void SetOnWriteClose(std::function<void()> fn);
  // An inode was opened through the drive (without truncation).
  void noteAccess(int64_t inode);
  // An inode was opened for truncation or closed after a write: it counts
  // as in use, and the writes-settled timer starts again.
  void noteWrite(int64_t inode);
  // 1 while the inode was opened, or closed after a write, within the
  // in-use window; else 0.
  int ActiveHandleCount(int64_t inode);
  // A program made a call through the drive (the daemon's own loops do not
  // count); the loops' background work gives way while that is recent.
  void NoteDriveUse() {
    lastDriveUse_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  std::chrono::steady_clock::time_point LastDriveUse() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(lastDriveUse_.load(std::memory_order_relaxed)));
  }

  // ---- per-inode locks (hydration here, upload and eviction in tiering)

  void LockInode(int64_t inode);
  // An inode whose lock was never made is ignored.
  void UnlockInode(int64_t inode);
  class InodeLock {
   public:
    InodeLock(UnifiedFS& fs, int64_t inode) : fs_(fs), inode_(inode) { fs_.LockInode(inode_); }
    // Takes over a lock the caller already holds.
    enum Adopt { kAlreadyHeld };
    InodeLock(UnifiedFS& fs, int64_t inode, Adopt) : fs_(fs), inode_(inode) {}
    ~InodeLock() { fs_.UnlockInode(inode_); }
    InodeLock(const InodeLock&) = delete;
    InodeLock& operator=(const InodeLock&) = delete;

   private:
    UnifiedFS& fs_;
    int64_t inode_;
  };

  // ---- quota cache

  // The last quota fetched, at once (none before the first success); starts
  // a refresh in the background when the last one started long enough ago.
  std::optional<gdrive::QuotaInfo> CachedQuota();

  // ---- hydration

  // Afterwards a cloud-only file has its contents in its blob, checked
  // against the node's size and MD5, and the state "SYNCED". Callers of the
  // same inode share one download; each waits under its own context, and
  // the download goes on while any of them still waits.
  base::Status EnsureHydrated(const base::Context& ctx, const db::Node& node);
  // Callers now waiting on the inode's download (diagnostics and tests).
  int HydrationWaiters(int64_t inode) const;
  // A small file was just fetched for a program reading it: the other small
  // cloud-only files of its folder are fetched too, several at a time in
  // the background, as a program reading one of them (diff -r, grep -r, a
  // build) most likely reads the rest next, one by one.
  void PrefetchFolder(const db::Node& fetched);

  // ---- opening blobs (the NFS adapter's opens and closes)

  struct OpenMode {
    bool writable = false;
    bool truncate = false;  // only with writable
    bool fresh = false;     // the node was made by this very open
  };
  // Whether a read-only open of a cloud-only node must be refused (the
  // background-reader decision); may be empty.
  using RefuseFn = std::function<bool(const db::Node&)>;
  // Opens the node's blob (mode 0600, close-on-exec) and records the use; a
  // truncating open records size 0. A cloud-only file is hydrated first
  // unless the open truncates it; a synced file whose blob is gone is
  // marked cloud-only and hydrated; a missing blob is created only under
  // the inode lock, once the node, read again, has nothing in the cloud to
  // fetch. A refused read-only open fails with EACCES and a failed
  // hydration with EIO, both without downloading more. See blob_open.cpp.
  base::Result<int> OpenBlob(const base::Context& ctx, const db::Node& node, OpenMode mode,
                             const RefuseFn& refuse = {});
  // After a written file is closed: its size goes to the store (state
  // "DIRTY") and the write is noted. fd is read, not closed. Serialised
  // with other closes and truncating opens of the inode, so the last size
  // recorded is the last size seen. writtenEnd is where the caller's last
  // byte went: a file found shorter than that lost bytes the caller was
  // told were written, and the close fails with ENOSPC. When the store
  // cannot take the size (a full disk), the blob is cut back to the size
  // the store holds, so the two never disagree.
  base::Status RecordWriteClose(int64_t inode, int fd, int64_t writtenEnd = 0);

  // ---- Recently Deleted

  // Takes a file or folder out of the drive: keeps what is worth keeping in
  // Recently Deleted, deletes the node's row, removes or keeps the blob and
  // queues the cloud "DELETE". The row goes only once the file is safe, so
  // on an error the node is left as it was. Takes the inode's lock and works
  // from the node as the store has it now. Callers do not delete the row.
  base::Status Discard(const db::Node& node);
  base::Result<db::Node> RestoreDeleted(const base::Context& ctx, int64_t id);
  base::Status PurgeDeleted(const base::Context& ctx, int64_t id);
  // Drops entries older than the keep period with their kept copies; gives
  // how many were found.
  int ExpireDeleted();
  int KeepDeletedDays() const { return opts_.keepDeletedDays; }

  // For the tiering engine's queued "DELETE": runs del (the provider's
  // DeleteFile) unless a node of the drive holds the cloud id again, which
  // means a restore took the file back. Serialised with restores of the
  // same cloud id, so a delete listed before the restore cancelled it can
  // never trash the file after it was restored.
  base::Status RunCloudDelete(const std::string& gdriveID, const std::function<base::Status()>& del);
  // The same for many cloud ids at once: del gets the ids no restore took
  // back and answers one status per id; the answer here has one per id of
  // gdriveIDs, in order. The ids are locked in sorted order, so two callers
  // with overlapping lists never wait on each other in a circle.
  using CloudDeletes = std::function<std::vector<base::Status>(const std::vector<std::string>&)>;
  std::vector<base::Status> RunCloudDeletes(const std::vector<std::string>& gdriveIDs, const CloudDeletes& del);

 private:
  base::Status hydrate(const base::Context& ctx, int64_t inode);
  base::Status verifyDownload(const base::Context& ctx, const db::Node& n, const std::string& part);
  void refreshQuota(std::stop_token stop);
  void prefetch(std::stop_token stop, int64_t folder);
  void publish(std::string type, std::string path, std::string message, int progress, int64_t bytes);
  base::Result<db::Node> ensureFolder(const std::string& path);
  std::string restoreTarget(const std::string& path);
  base::Result<db::Node> restoreLocal(const db::DeletedFile& row, db::Node n);
  base::Result<db::Node> restoreFromCloud(const base::Context& ctx, const db::DeletedFile& row, db::Node n,
                                          const db::Node& folder, gdrive::Provider& p);
  void announceRestore(const db::Node& n);
  WallClock::time_point now() const;
  std::mutex& sizeLock(int64_t inode) { return sizeMu_[static_cast<uint64_t>(inode) % sizeMu_.size()]; }

  std::shared_ptr<db::Store> store_;
  // Made-ahead files for new blobs in the store's blobs folder.
  std::unique_ptr<BlobPool> blobPool_;
  std::shared_ptr<config::Live> cfg_;
  std::shared_ptr<events::Bus> bus_;
  gdrive::ProviderGetter providerFn_;
  Options opts_;

  base::BasicKeyedMutex<int64_t> inodeLocks_;

  std::shared_mutex quotaMu_;
  std::optional<gdrive::QuotaInfo> cachedQuota_;
  WallClock::time_point quotaFetched_{};

  uint32_t uid_ = 0;
  uint32_t gid_ = 0;

  std::mutex recentMu_;
  std::atomic<std::chrono::steady_clock::rep> lastDriveUse_{0};
  std::unordered_map<int64_t, WallClock::time_point> recent_;
  size_t pruneAt_;  // the record's size that starts the next prune
  std::function<void()> onWriteClose_;

  base::KeyedMutex cloudIDLocks_;  // a restore against the queued delete of the same cloud file
  base::KeyedMutex entryLocks_;    // restore and purge of one Recently Deleted entry
  // Serialise reading a blob's size with writing it to the store, so the
  // last size recorded is the last size seen; striped by inode.
  std::array<std::mutex, 64> sizeMu_;

  std::mutex prefetchMu_;
  std::unordered_set<int64_t> prefetching_;  // folders being prefetched

  // Last, so they stop before the state they use goes away.
  base::SettleTimer writeTimer_;
  mutable base::SharedCalls hydrateGroup_;
  base::TaskGroup background_;
};

// The daemon's one instance.
std::unique_ptr<UnifiedFS> NewUnifiedFS(std::shared_ptr<db::Store> store, std::shared_ptr<config::Live> cfg,
                                        std::shared_ptr<events::Bus> bus, gdrive::ProviderGetter providerFn,
                                        UnifiedFS::Options opts = {});

// Whether a removed file is worth a Recently Deleted entry: not a folder,
// not empty, not Finder's or Spotlight's own file, not an editor's or
// browser's temporary file.
bool WorthKeeping(const db::Node& node);

// The first free "(restored)" name for a path that is taken, given a test
// of whether a path is taken. A leading dot does not start an extension.
std::string RestoredName(const std::string& path, const std::function<bool(const std::string&)>& taken);

// The file digest hydration checks a download with (shared with uploads).
using gdrive::DigestFile;
using gdrive::FileDigest;

}  // namespace halvora::vfs

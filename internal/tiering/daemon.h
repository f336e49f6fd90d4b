// The tiering engine: moves the drive's file contents between this machine
// and the cloud. Three loops run for the life of the daemon: the uploader
// gives every changed file a verified cloud copy and carries out the cloud
// moves and deletions the filesystem queued; the evictor drops local copies
// of synced files that nobody read for a while, or of the least recently
// read ones while the disk is short of space; the remote change loop brings
// in files that appear in the drive's cloud folder from elsewhere, and new
// contents of files it already holds.
//
// The engine decides what moves where and when; serving bytes and
// hydrating cloud-only files stay with the filesystem. Every pass asks the
// provider getter for the provider anew and takes a fresh settings
// snapshot, so a change in Setup applies at the next pass. Passes take no
// engine-wide lock: a loop's pass and a dashboard request's pass may run
// together, and the per-inode lock keeps them off the same file.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "db/store.h"
#include "events/bus.h"
#include "gdrive/provider.h"
#include "macos/disk_usage.h"
#include "scanner/scanner.h"
#include "tiering/drive_files.h"
#include "tiering/skipped_entries.h"

namespace halvora::tiering {

using namespace std::chrono_literals;

inline constexpr const char* kErrNotConnected = "cloud storage provider is not connected";
inline constexpr const char* kErrInUse = "file is currently open by an application";
inline constexpr const char* kErrIsDir = "cannot evict directory";
inline constexpr const char* kErrNotVerified = "file must be synced with verified MD5 before eviction";
inline constexpr const char* kErrPinned = "file is pinned to stay local";

inline constexpr const char* kRootFolderKeyPrefix = "root_folder_id_";
inline constexpr const char* kChangesTokenKeyPrefix = "changes_start_token_";

// A pass takes at most this many queued operations, so uploads are not held
// up behind a long queue; a pass that left some calls the next one at once.
inline constexpr int64_t kCloudOpsPerPass = 5000;
inline constexpr int64_t kPressureCandidates = 200;
inline constexpr int kAutoOffloadBatch = 5;

// A count with the pass's error, if any: a pass can both do work and fail.
struct PassResult {
  int64_t count = 0;
  std::optional<base::Error> error;
  bool ok() const { return !error.has_value(); }
};

struct EvictResult {
  int64_t files = 0;
  int64_t bytes = 0;
};

// What one automatic offload call moved.
struct OffloadTotals {
  int64_t files = 0;
  int64_t bytes = 0;
};

// What a re-pointing of the offload links did: links now leading to the
// new place, and links of ours that could not be changed (each logged).
struct RepointTotals {
  int64_t repointed = 0;
  int64_t failed = 0;
};


struct Options {
  std::chrono::milliseconds uploadPeriod = 10s;
  std::chrono::milliseconds pressurePeriod = 60s;
  std::chrono::milliseconds startupProbeDelay = 5s;
  // Zero: from the settings (EvictIntervalMins, 15 when not positive;
  // ChangesPollMins, 3 when not positive), read when the loop starts.
  std::chrono::milliseconds evictPeriod = 0ms;
  std::chrono::milliseconds changesPeriod = 0ms;
  // How full the cache directory's volume is; the platform's figures when empty.
  std::function<macos::DiskUsageInfo(const std::string&)> diskUsage;
  // How full the volume of a restore's destination is, given the open
  // folder it comes back into (and its path); that folder's statvfs when
  // empty.
  std::function<base::Result<macos::DiskUsageInfo>(int dirFd, const std::string& path)> restoreSpace;
  // A queued cloud operation is tried until it succeeds; between tries it
  // waits base * 2^(tries-1) seconds of the store's clock, at most max,
  // where base is retrySoon after a busy or unreachable cloud (a rate
  // limit, a server error, a time-out) and backoffBase after a refusal.
  // Operations that failed reportAfter times are told to the user in one
  // activity row per kind of failure, with their count.
  int cloudOpReportAfter = 3;
  int64_t cloudOpBackoffBaseSecs = 30;
  int64_t cloudOpRetrySoonSecs = 2;
  int64_t cloudOpBackoffMaxSecs = 1800;
  // How often copies left in the other cloud after a switch are tried again.
  std::chrono::milliseconds movePeriod = 30s;
  // The upload loop gives way to programs using the drive: while one made a
  // call within the last giveWayQuiet, each file waits for a pause that long,
  // but at most giveWayMax, so the loop still moves under a steady load.
  std::chrono::milliseconds giveWayQuiet = 5ms;
  std::chrono::milliseconds giveWayMax = 20ms;
  // Why a move to the cloud gives the disk nothing back, "" when it frees
  // space; asked before every automatic eviction and offload, which stand
  // still while it gives a reason. Unset: moves always free space.
  std::function<std::string()> movesFreeNothing;
};

// A folder archive's progress: a percentage and the current step's text.
using ProgressFn = std::function<void(int percent, const std::string& message)>;
// Deletes an archived folder once its archive is safe in the cloud.
using RemoveFn = std::function<base::Status(const std::string& path)>;

// What a folder archive ended with. Once the archive is registered the node
// is there even when a later step failed (the folder then stays).
struct ArchiveResult {
  std::optional<db::Node> node;
  std::optional<base::Error> error;
  // What the archive could not hold (pipes, sockets, devices).
  SkippedList skipped;
  bool ok() const { return !error.has_value(); }
};

// A restored folder: where it is, and what its archive held that did not
// come back.
struct RestoreResult {
  std::string path;
  SkippedList skipped;
};

class Daemon {
 public:
  // Mount path and whether it is mounted.
  using MountStatusFn = std::function<std::pair<std::string, bool>()>;
  // The offload of whole Mac folders under disk pressure (mount path,
  // mounted, at most this many files). Empty by default: the engine only
  // calls it where the eviction loop gives it a turn.
  using AutoOffloadFn = std::function<void(const base::Context&, const std::string&, bool, int)>;

  // files may be null: then the in-use test is skipped and the engine's own
  // inode locks stand in for the filesystem's. When given, TriggerUpload is
  // installed as its writes-settled callback.
  Daemon(std::shared_ptr<db::Store> store, std::shared_ptr<DriveFiles> files, std::shared_ptr<config::Live> cfg,
         std::shared_ptr<events::Bus> bus, gdrive::ProviderGetter providerFn, Options opts = {});
  // Stops the loops and waits for them.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  void SetMountStatusFunc(MountStatusFn fn);
  void SetAutoOffloadHook(AutoOffloadFn fn);

  // Starts the upload, eviction and remote change loops and returns. They
  // end when ctx is cancelled or at Stop.
  void Start(const base::Context& ctx);
  // Ends the loops and waits for them; a running pass finishes its step.
  void Stop();

  // Wake-ups that never block; one offered while one is pending is dropped.
  void TriggerUpload();
  void TriggerEvict(bool forceAll);
  void TriggerSync();

  // Forgets the cached root id (the stored one is read again). The provider
  // may have changed, so copies left in the other cloud are looked for, and
  // queued cloud operations that failed are tried at the next pass.
  void ResetRootCache();
  // The chosen cloud changed: copies the other one holds start moving over.
  void NoteProviderChange();

  PassResult RunUploadPass(const base::Context& ctx, bool ignoreDebounce);
  EvictResult RunEvictionPass(bool forceAll);
  base::Status EvictNode(int64_t inode);
  PassResult RunDriftSync(const base::Context& ctx);
  // Moves every copy that the cloud the user switched away from still
  // holds to the chosen one (provider_move.cpp); one pass at a time.
  PassResult RunProviderMove(const base::Context& ctx);

  // One Mac-file offload or folder archive at a time.
  std::mutex& OffloadMutex() { return offloadMu_; }

  // Moves a watched folder's file into the drive under "/Mac/<folder>/...",
  // uploads it and leaves a link to it in the mounted drive at its place
  // (offload.cpp). Any failure before the swap leaves the file as it was.
  base::Result<db::Node> OffloadMacFile(const base::Context& ctx, const scanner::Candidate& c,
                                        const std::string& mountPath, bool mounted);
  // Puts a real copy of an offloaded file back in place of its link
  // (restore.cpp); the drive keeps its node.
  base::Status RestoreMacFile(const base::Context& ctx, int64_t inode);
  // Points the link every offloaded file left at its place into the drive
  // at the configured mount path (links.cpp). Only a link at a place the
  // store records as offloaded, leading to that file's drive path under
  // some other folder, is ours to change; whatever else stands there is
  // left alone. Does nothing when the store records that the links already
  // lead there, and records it once every link of ours does.
  RepointTotals RepointOffloadLinks();
  // The eviction loop's turn for the watched folders: under disk pressure
  // the largest files, up to most (5 when not positive) until the pressure
  // is gone; otherwise at most one stale file. A turn is skipped while
  // another offload or an archive holds the offload lock.
  OffloadTotals AutoOffloadMacFoldersUnderPressure(const base::Context& ctx, const std::string& mountPath,
                                                   bool mounted, int most);
  // The drive folder at path, made with its parents (and their cloud
  // folders, when the cloud can be reached) where missing. Fails when a
  // file stands on the way (drive_folders.cpp; the folder archive uses it).
  base::Result<db::Node> ensureVirtualDirPath(const base::Context& ctx, const std::string& rootID,
                                              const std::string& dirPath);

  // Folder archives (archive.cpp): the folder is packed, verified, uploaded
  // into "/Archive/Apps" or "/Archive/Projects", registered as a cloud-only
  // drive file and only then removed, by remove for an app and by the
  // developer remover for a project (whose build folders stay out).
  ArchiveResult ArchiveApp(const base::Context& ctx, const std::string& appPath, int64_t expectedBytes,
                           const ProgressFn& progress, const RemoveFn& remove);
  ArchiveResult ArchiveProject(const base::Context& ctx, const std::string& projectPath, int64_t expectedBytes,
                               const ProgressFn& progress);
  // Unpacks an archive of "/Archive/" back where its folder was and answers
  // that path; the archive stays in the drive. The unpack must leave at
  // least 512 MiB, or the eviction floor's share of that disk, free.
  base::Result<RestoreResult> RestoreProject(const base::Context& ctx, int64_t inode, const ProgressFn& progress);

 private:
  struct archiveOpts {
    std::string dir;   // the drive's archive folder
    std::string kind;  // "app" or "project"
    bool keepAll = false;
    RemoveFn remove;
  };
  ArchiveResult archiveTree(const base::Context& ctx, const std::string& path, int64_t expectedBytes,
                            const ProgressFn& progress, const archiveOpts& opts);

  struct Snapshot;
  class InodeGuard;
  class CopyClaim;

  base::Result<std::string> ensureCloudRoot(const base::Context& ctx, gdrive::Provider& p);
  // giveWay: the loops' passes, which yield to programs using the drive; a
  // pass the user asked for does not.
  PassResult uploadPass(const base::Context& ctx, bool ignoreDebounce, bool giveWay);
  void giveWayToDrive(const base::Context& ctx);
  base::Status uploadSingleNode(const base::Context& ctx, gdrive::Provider& p, const std::string& rootID,
                                int64_t inode);
  // Returns how many operations wait for a folder that has no cloud id yet.
  int drainCloudOps(const base::Context& ctx, gdrive::Provider& p, const std::string& rootID);
  base::Status runCloudOp(const base::Context& ctx, gdrive::Provider& p, const std::string& rootID,
                          const db::CloudOp& op, bool* waiting);
  // Sends the deletes in the provider's batches, a few at once.
  void runCloudDeletes(const base::Context& ctx, gdrive::Provider& p, const std::vector<db::CloudOp>& ops,
                       int64_t now);
  // Asks the upload loop for a pass in delaySecs, when that is sooner
  // than its next turn.
  void askEarlyPass(int64_t delaySecs);
  // Takes operations that are done off the queue.
  void settleCloudOps(const std::vector<int64_t>& ids);
  // Records a failed try: its error, when it may run again, and whether it
  // now counts among the failures the user is told of.
  void noteCloudOpFailure(const db::CloudOp& op, const base::Error& e, int64_t now);
  // Writes or updates the activity row of each kind of failure that
  // changed; queued, when given, is every operation still in the queue.
  void publishCloudOpFailures(const std::unordered_set<int64_t>* queued);
  bool isUnderDiskPressure();
  bool isUnderDiskPressure(const config::Config& cfg);
  // failed is set when a listing or a store write failed, so the caller
  // knows the import is incomplete.
  int64_t importRemoteFolder(const base::Context& ctx, gdrive::Provider& p, const std::string& folderID,
                             int64_t parentInode, const std::string& parentPath, bool* failed);
  base::Result<db::Node> createFromRemote(const gdrive::RemoteFile& f, const db::Node& parent);
  // Where a trash stands in the change feed: what a folder held before it
  // goes with it, a copy made after it does not.
  struct TrashRead {
    size_t at = 0;  // the trash's place in the batch
    // Each cloud id's last place in the batch.
    const std::unordered_map<std::string, size_t>* last = nullptr;
    // Copies recorded after this (sentSeq_) were made after the batch
    // was asked for, and so after the trash.
    uint64_t askedAt = 0;
  };
  // A cloud copy went to the cloud's trash: drop the node, unless it holds
  // local changes not uploaded yet (then it stays and uploads anew).
  void applyTrashed(const db::Node& node, const TrashRead& read);
  // Whether anything is left under a trashed folder after dropping what the
  // cloud holds; takes each file's lock.
  bool pruneTrashedFolder(const db::Node& folder, const TrashRead& read);
  // Whether the file's copy was made after the trash read describes.
  bool madeAfterTrash(const db::Node& file, const TrashRead& read);
  // Notes that a node's new cloud copy was recorded (for madeAfterTrash).
  void noteCopyRecorded(int64_t inode);
  // A known file has new contents in the cloud: its local copy, unless it
  // holds changes of its own, gives way so the next open downloads them.
  enum class NewVersion { kUnchanged, kApplied, kRetry };
  NewVersion applyNewVersion(const db::Node& node, const gdrive::RemoteFile& f);
  // Forgets the node's cloud id and marks it DIRTY, so it uploads anew.
  void keepAsLocal(const db::Node& node);
  // Back to DIRTY after an upload raced a write.
  void markDirtyAgain(int64_t inode, const std::string& blob);

  // The cloud id a child of parentInode goes under: the root id for the
  // root or a parent that cannot be read, the parent's id when it has one,
  // and none while the parent folder still waits for its cloud id.
  std::optional<std::string> cloudParentOf(int64_t parentInode, const std::string& rootID);
  // The same for a copy in p: a parent whose cloud folder is still the
  // other cloud's counts as not made yet.
  std::optional<std::string> cloudParentOf(gdrive::Provider& p, int64_t parentInode, const std::string& rootID);

  // ---- moving copies between clouds (provider_move.cpp)
  // Whether id names a copy p's chosen cloud does not hold.
  static bool isForeign(gdrive::Provider& p, const std::string& id);
  // Removes a copy for good, or queues its delete when that fails.
  void retireCopy(const base::Context& ctx, gdrive::Provider& p, const std::string& id);
  // Makes the other cloud's folders again in p; answers how many wait.
  int recreateForeignFolders(const base::Context& ctx, gdrive::Provider& p, const std::string& rootID);
  // Removes the folders left in the cloud moved away from once they hold
  // nothing; true when one it can reach still holds copies of the drive's
  // (to try again soon). Those out of reach wait for the next switch.
  bool retireMovedFolders(const base::Context& ctx, gdrive::Provider& p);
  base::Status moveOneFile(const base::Context& ctx, gdrive::Provider& p, const std::string& rootID,
                           int64_t inode);
  void moveLoop(std::stop_token stop);

  // Why an offload for mountPath must not leave its link: the configured
  // mount path is another one now.
  std::optional<base::Error> driveMoved(const std::string& mountPath);
  // OffloadMacFile's work once the lock is held.
  base::Result<db::Node> offloadLocked(const base::Context& ctx, const scanner::Candidate& c,
                                       const std::string& mountPath);
  // Gives the folder at inode its folder in p, once: another pass making it
  // meanwhile is waited for and its folder taken. Answers the id the node
  // names, "" while its parent has no folder in p yet or when the node went
  // or changed meanwhile (a folder made for it then is removed again).
  base::Result<std::string> makeCloudFolder(const base::Context& ctx, gdrive::Provider& p,
                                            const std::string& rootID, int64_t inode);
  // Adds a folder of the cloud the drive moved away from to those the move
  // pass retires once they hold nothing.
  void noteMovedFolder(const std::string& id);
  // Gives a drive folder without a cloud copy its cloud folder.
  void ensureCloudFolder(const base::Context& ctx, gdrive::Provider* p, const std::string& rootID,
                         db::Node& folder);

  void report(const std::string& type, const std::string& path, const std::string& message, int64_t bytes,
              bool activity, int progress = 0);
  macos::DiskUsageInfo diskUsage(const config::Config& cfg);
  // The figures of the volume a restore writes to (dirFd open on its folder).
  base::Result<macos::DiskUsageInfo> restoreSpace(int dirFd, const std::string& path);
  std::shared_ptr<gdrive::Provider> connectedProvider();

  void uploadLoop(std::stop_token stop);
  void evictLoop(std::stop_token stop);
  void syncLoop(std::stop_token stop);
  void startupProbe(std::stop_token stop);
  void afterEviction(const base::Context& ctx, bool checkPressure);
  // The eviction loop's turn: the pass and the offload hook's, unless a
  // move would free nothing.
  void automaticEviction(const base::Context& ctx, bool forceAll, bool checkPressure);
  // Why the steps that run by themselves must not move files now ("" when
  // they may); said in the log once each time it starts to apply.
  std::string automaticMovesOff();
  // The same reason, unsaid: for what a move the user asked for reports.
  std::string whyMovesFreeNothing();

  // What the filesystem's timer calls: it may fire while the engine is
  // being destroyed, so it reaches the engine only through this gate, which
  // the destructor closes.
  struct WakeGate {
    std::mutex mu;
    Daemon* engine = nullptr;
  };

  std::shared_ptr<db::Store> store_;
  std::shared_ptr<DriveFiles> fs_;
  std::shared_ptr<WakeGate> wakeGate_ = std::make_shared<WakeGate>();
  std::shared_ptr<config::Live> cfg_;
  std::shared_ptr<events::Bus> bus_;
  gdrive::ProviderGetter providerFn_;
  Options opts_;

  std::mutex hookMu_;  // guards the two hooks below
  MountStatusFn mountStatusFn_;
  AutoOffloadFn autoOffloadFn_;

  base::Trigger<bool> uploadTrigger_{1};
  base::Trigger<bool> evictTrigger_{1};
  base::Trigger<bool> syncTrigger_{1};
  base::Trigger<bool> moveTrigger_{1};
  // Set when copies may sit in the cloud the user switched away from
  // (at start, and at every provider change); cleared by a move pass that
  // found none.
  std::atomic<bool> moveCheck_{true};
  std::mutex moveMu_;            // one move pass at a time; guards the two below
  std::string moveAnnounced_;    // the cloud whose move the activity log announced
  std::chrono::milliseconds moveRetry_{0};  // the next move pass's early turn, 0: none

  std::mutex mu_;  // guards rootFolder_, held across the root lookup
  std::string rootFolder_;
  std::mutex offloadMu_;
  // Held while a link at a watched file's place is made, replaced or
  // restored over, so an offload, a restore and a re-pointing never swap
  // the same place at once; short, never across a transfer.
  std::mutex linksMu_;

  std::mutex offReasonMu_;  // guards offReasonLogged_
  std::string offReasonLogged_;

  LocalInodeLocks localLocks_;

  // Nodes whose cloud copy is being made right now: a file being sent, a
  // folder being made. The upload holds the inode's lock only to look at
  // the file before and to record the result after, so a remove never
  // waits for the transfer; this set keeps two passes from sending one
  // file, or making one folder, at once (CopyClaim).
  std::mutex makingMu_;
  std::condition_variable madeCv_;
  std::unordered_set<int64_t> making_;
  // Guards the stored list of folders left in a cloud the drive moved
  // away from, which passes add to while the move pass retires from it.
  std::mutex movedListMu_;

  // Copies recorded while a change feed pass runs, by inode, numbered in
  // order; kept only while one runs (feedReads_ holds where each began).
  std::mutex sentMu_;
  uint64_t sentSeq_ = 0;
  std::unordered_map<int64_t, uint64_t> sentAt_;
  std::multiset<uint64_t> feedReads_;

  // Files the cloud had no room for, by inode, with the size refused: the
  // refusal is logged once, and the file is tried again each pass without
  // a row until it goes or its size changes.
  std::mutex roomMu_;
  std::unordered_map<int64_t, int64_t> waitingForRoom_;

  std::mutex drainMu_;  // one drain of the queue at a time
  std::mutex opMu_;     // guards opNextTry_ and failing_
  // When each failed cloud operation may run again, by the store's clock.
  std::unordered_map<int64_t, int64_t> opNextTry_;
  // Operations that failed often, by operation type and kind of error, with
  // the activity row that tells of them.
  struct FailingKind {
    std::string opType;
    std::unordered_set<int64_t> ops;
    int64_t peak = 0;  // the most that failed at once
    std::string lastError;
    std::string lastPath;
    int64_t rowID = 0;  // 0: not written yet
    bool changed = false;
  };
  std::map<std::string, FailingKind> failing_;
  // When the upload loop runs an early pass for operations that wait only
  // a short while after a busy cloud (steady clock ticks; 0: none).
  std::atomic<std::chrono::steady_clock::rep> drainRetryAt_{0};

  std::mutex runMu_;  // guards the tasks and the stop source
  std::stop_source stopSource_;
  std::optional<std::stop_callback<std::function<void()>>> parentStop_;
  std::vector<std::jthread> tasks_;
};

// The daemon's one engine.
std::unique_ptr<Daemon> NewDaemon(std::shared_ptr<db::Store> store, std::shared_ptr<DriveFiles> files,
                                  std::shared_ptr<config::Live> cfg, std::shared_ptr<events::Bus> bus,
                                  gdrive::ProviderGetter providerFn, Options opts = {});

// Copies a file into the open, empty file out (shown in errors as shown),
// its holes kept, flushed to disk; a stop ends it with kCancelled.
base::Status copyFile(const std::string& src, int out, const std::string& shown, const std::stop_token& stop = {});

// Lower-case hexadecimal MD5 of a file, read once from start to end.
base::Result<std::string> computeFileMD5(const std::string& path, const std::stop_token& stop = {});

// An upload with the file's MD5: the one the provider took of the bytes it
// sent when it hashes them, else read beside a large file's upload on a
// second thread (both read the same pages, so the wall time is the longer of
// the two, not their sum) or after a small one's. The digest is of what the
// file held when it was read: callers compare it with the cloud's and check
// the file held still.
struct HashedUpload {
  gdrive::UploadResult upload;
  base::Result<std::string> localMD5;
};
base::Result<HashedUpload> uploadWhileHashing(const base::Context& ctx, gdrive::Provider& p,
                                              const std::string& path, const std::string& name,
                                              const std::string& parentID, const std::string& existingID,
                                              const gdrive::ProgressFn& progress);

// A cloud file's name as a single drive name: "/" and NUL become "_", and
// "", "." and ".." get a leading "_".
std::string SafeRemoteName(const std::string& name);

}  // namespace halvora::tiering

// The metadata store: all of the daemon's durable state in one SQLite
// database, metadata.db in the cache directory.
//
// The node table holds one row per file and folder of the unified drive; the
// record tables hold the activity log, saved settings and counters, the
// cleanup history, daily disk snapshots and the Recently Deleted list. The
// store keeps no state of its own besides a pool of four connections and the
// blobs folder: every operation goes to the database, runs on one borrowed
// connection and is safe to call from any thread. Callers that need several
// operations to hold together take their own locks (the unified filesystem's
// per-inode locks).
//
// Operations are grouped in files by table: nodes.cpp, cloud_ops.cpp,
// activity.cpp, kv.cpp, dev_cleanups.cpp, disk_snapshots.cpp,
// recently_deleted.cpp and backfill.cpp; store.cpp opens the database.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "db/paths.h"

namespace halvora::db {

using base::Result;
using base::Status;

namespace sqlite {
class Conn;
class Pool;
}

// A node or cleanup record that does not exist. Test with err.Is(ErrNotFound).
extern const base::Error ErrNotFound;  // "node not found"
// A Recently Deleted row that does not exist (the database's "no row").
extern const base::Error ErrNoRows;  // "sql: no rows in result set"
// A cloud file the drive has let go of (removed here, its cloud copy on its
// way to the trash or already there) that a listing still shows.
extern const base::Error ErrLetGo;

// Node states.
inline constexpr std::string_view StateDirty = "DIRTY";
inline constexpr std::string_view StateSynced = "SYNCED";
inline constexpr std::string_view StateCloudOnly = "CLOUD_ONLY";

// Kinds of queued cloud operations.
inline constexpr std::string_view OpDelete = "DELETE";
inline constexpr std::string_view OpMove = "MOVE";
inline constexpr std::string_view OpMkdir = "MKDIR";

// The root folder's inode.
inline constexpr int64_t RootInode = 1;

struct Node {
  int64_t Inode = 0;
  int64_t ParentID = 0;
  std::string Name;
  std::string Path;
  bool IsDir = false;
  int64_t Size = 0;
  uint32_t Mode = 0;
  int64_t Mtime = 0;
  int64_t Atime = 0;
  std::string State;
  std::string GDriveID;
  std::string MD5Hash;
  std::string LocalBlob;
  bool Pinned = false;
  std::string OriginPath;
  // The last change of the node's metadata or place (a rename, a mode or
  // time change, an entry of a folder added or removed); 0 or anything
  // older than Mtime means Mtime. Not part of the node's JSON.
  int64_t Ctime = 0;

  bool operator==(const Node&) const = default;
};

struct StorageStats {
  int64_t TotalFiles = 0;
  int64_t TotalDirs = 0;
  int64_t DirtyFiles = 0;
  int64_t SyncedFiles = 0;
  int64_t CloudOnlyFiles = 0;
  int64_t LocalCacheBytes = 0;
  int64_t CloudOnlyBytes = 0;
  int64_t TotalVirtual = 0;
  int64_t SavedDiskBytes = 0;
  int64_t PendingOps = 0;

  bool operator==(const StorageStats&) const = default;
};

struct CloudOp {
  int64_t ID = 0;
  std::string OpType;
  int64_t Inode = 0;
  std::string GDriveID;
  std::string SrcPath;
  std::string DstPath;
  std::string ParentGDriveID;
  std::string NewName;
  int Attempts = 0;
  std::string LastError;
  int64_t CreatedAt = 0;

  bool operator==(const CloudOp&) const = default;
};

// The queued removal of a node's cloud copy, once the node is gone.
inline CloudOp CloudDeleteOf(const Node& n) {
  CloudOp op;
  op.OpType = std::string(OpDelete);
  op.Inode = n.Inode;
  op.GDriveID = n.GDriveID;
  op.SrcPath = n.Path;
  return op;
}

struct ActivityEntry {
  int64_t ID = 0;
  std::string EventType;
  std::string Path;
  std::string Message;
  int64_t Bytes = 0;
  int64_t CreatedAt = 0;
};

struct DevCleanup {
  int64_t ID = 0;
  std::string Path;
  std::string Kind;  // "artifact" or "cache"
  std::string Name;
  std::string Project;
  std::string ProjectPath;
  std::string RelPath;
  int64_t Bytes = 0;
  int64_t CleanedAt = 0;
  int64_t RestoredAt = 0;
  std::string LastError;
};

struct DiskSnapshot {
  std::string Day;  // local date, "2006-01-02"
  int64_t FreeBytes = 0;
  int64_t TotalBytes = 0;
  int64_t FreedTotal = 0;
};

struct DayBytes {
  std::string Day;
  int64_t Bytes = 0;
};

struct DeletedFile {
  int64_t ID = 0;
  std::string Path;
  std::string Name;
  int64_t Size = 0;
  uint32_t Mode = 0;
  int64_t Mtime = 0;
  std::string GDriveID;
  std::string MD5Hash;
  std::string Blob;
  int64_t DeletedAt = 0;
  bool InCloud = false;  // computed on reading: GDriveID is not empty
};

// The records' JSON forms, keys in declaration order (records_json.cpp).
nlohmann::ordered_json ToJSON(const Node& n);
nlohmann::ordered_json ToJSON(const StorageStats& s);
nlohmann::ordered_json ToJSON(const CloudOp& op);
nlohmann::ordered_json ToJSON(const ActivityEntry& a);
nlohmann::ordered_json ToJSON(const DevCleanup& d);
nlohmann::ordered_json ToJSON(const DiskSnapshot& d);
nlohmann::ordered_json ToJSON(const DayBytes& d);
nlohmann::ordered_json ToJSON(const DeletedFile& d);

struct Options {
  // The current Unix second; the system clock when empty. Tests set it.
  std::function<int64_t()> now;
};

// What LoadJSON found: found is false for a missing or empty key; error is
// set on a read failure (found false) or a decoding failure (found true).
struct LoadResult {
  bool found = false;
  std::optional<base::Error> error;
};

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // ---- opening and paths (store.cpp)

  // Opens or creates the database at path (a plain file path), creates or
  // upgrades the schema and makes sure the root node exists.
  friend Result<std::unique_ptr<Store>> Open(const std::string& db_path, const std::string& blobs_dir,
                                             Options opts);
  // Closes the pool; later operations fail.
  Status Close();
  // Until the returned value is released (on this thread), the store calls
  // of this thread share one connection and their reads one read
  // transaction, which a write ends first. For a short run of calls that
  // never waits on another thread: the connection is out of the pool for
  // the while. Null when the thread already pins or no connection opens;
  // the calls then go through the pool as always.
  std::shared_ptr<void> PinReads();
  // The blobs folder joined with the inode in decimal.
  std::string BlobPathForInode(int64_t inode) const;
  // Where a node's bytes are: the path its row names, else
  // BlobPathForInode.
  std::string BlobPathOf(const Node& n) const { return n.LocalBlob.empty() ? BlobPathForInode(n.Inode) : n.LocalBlob; }
  // The folder "deleted" beside the blobs folder.
  std::string DeletedBlobDir() const;
  const std::string& BlobsDir() const { return blobs_dir_; }

  // ---- node lookups (nodes.cpp); ErrNotFound when no row matches

  Result<Node> GetNodeByPath(std::string_view path);
  Result<Node> GetNodeByInode(int64_t inode);
  // Exact match, no normalisation; any one of several.
  Result<Node> GetNodeByGDriveID(std::string_view gdrive_id);
  Result<int64_t> CountCloudNodes();

  // ---- node lists (nodes.cpp)

  // Folders first, then name in byte order.
  Result<std::vector<Node>> ListChildren(int64_t parent_inode);
  // Where a page of a listing starts: just after this entry.
  struct ChildCursor {
    bool isDir = false;
    std::string name;
  };
  // At most `limit` children in ListChildren's order, after `after` (from
  // the first when nullopt); its cost does not grow with the folder.
  Result<std::vector<Node>> ListChildrenPage(int64_t parent_inode, const std::optional<ChildCursor>& after,
                                             int64_t limit);
  // Not the root; lower-cased name or path contains the query, every
  // character of it taken literally. Folders first, then newest mtime.
  Result<std::vector<Node>> SearchNodes(std::string_view query, int64_t limit);
  // DIRTY files whose mtime is at or before now - debounce, oldest first.
  Result<std::vector<Node>> ListDirtyCandidates(int64_t debounce_seconds);
  // The same files' inodes alone: a backlog of a million waiting files is
  // 8 MB here where their rows would be hundreds.
  Result<std::vector<int64_t>> ListDirtyCandidateInodes(int64_t debounce_seconds);
  // Folders other than the root without a cloud id, shortest path first.
  Result<std::vector<Node>> ListDirtyDirs();
  // SYNCED unpinned files with a cloud id, atime before now - days, least
  // recently read first.
  Result<std::vector<Node>> ListStaleCandidates(int64_t stale_days);
  Result<std::vector<Node>> ListOldestSyncedCandidates(int64_t limit);
  // Files with an MD5 and at least min_size bytes, in no particular order.
  Result<std::vector<Node>> ListHashedFiles(int64_t min_size);
  // Files under "/Mac/" that remember the place they were offloaded from,
  // by inode: the places where an offload left a link into the drive.
  Result<std::vector<Node>> ListOffloadedFiles();

  // ---- node changes (nodes.cpp); a missing inode changes nothing

  // Normalises path and name, fills times (now), state (DIRTY) and a file's
  // blob path; gives the completed record with its new inode.
  // before_commit, when given, runs inside the creating transaction once
  // the row has its inode and blob path; its failure undoes the create. A
  // caller that puts the blob in place there never lets any other reader
  // see the row without its blob.
  Result<Node> CreateNode(Node n, const std::function<Status(const Node&)>& before_commit = {});
  // A node for a file or folder found in the cloud, made only when the
  // drive does not know its cloud id yet and has not let it go: no node
  // holds the id, no Recently Deleted entry and no queued delete names it,
  // and it is not the version of it the drive last held (cloud_copies.cpp).
  // ErrLetGo, and nothing made, otherwise.
  Result<Node> CreateNodeFromCloud(Node n);
  // Forgets the version the drive last held of a cloud id, once the cloud
  // reports that file gone: a later copy of it (brought back from the
  // cloud's trash elsewhere) is then new to the drive.
  Status ForgetCloudCopy(std::string_view gdrive_id);
  Status UpdateAfterWrite(int64_t inode, int64_t size, int64_t mtime);
  Status UpdateAtime(int64_t inode, int64_t atime);
  Status UpdateMode(int64_t inode, uint32_t mode);
  Status UpdateTimes(int64_t inode, int64_t atime, int64_t mtime);
  // Cloud id and MD5 are set only when both are non-empty.
  Status MarkSynced(int64_t inode, std::string_view gdrive_id, std::string_view md5, int64_t atime);
  // The same mark, then, under the same write lock, still() is asked about
  // the node as it now stands; when it answers yes the activity row goes in
  // the same commit. One commit per uploaded file instead of one for the
  // mark and one for the log: every commit empties the page cache of each
  // other connection, the drive's among them. The mark is committed either
  // way; the answer is still()'s. then, when given, names the cloud
  // operations the node as it now stands needs (a move, when it was renamed
  // while its copy was sent); they are queued in the same commit, so the
  // copy is never recorded without them. A missing inode gives ErrNotFound.
  Result<bool> MarkSyncedLogged(int64_t inode, std::string_view gdrive_id, std::string_view md5, int64_t atime,
                                const std::function<bool(const Node&)>& still, const ActivityEntry& activity,
                                const std::function<std::vector<CloudOp>(const Node&)>& then = {});
  Status UpdateOffloadedMeta(int64_t inode, int64_t size, int64_t mtime, std::string_view origin_path);
  Status MarkCloudOnly(int64_t inode);
  Status SetGDriveID(int64_t inode, std::string_view gdrive_id);
  Status SetPinned(int64_t inode, bool pinned);
  // A newer cloud version of a file (remote_update.cpp): size, MD5 and
  // mtime from the cloud, state CLOUD_ONLY. False, and nothing changed, for
  // a DIRTY node, a folder or a missing inode.
  Result<bool> ApplyRemoteVersion(int64_t inode, int64_t size, std::string_view md5, int64_t mtime);
  // ---- copies moving from one cloud to another (cloud_moves.cpp)

  // Nodes other than the root with a cloud id, by inode after after_inode,
  // at most limit of them.
  Result<std::vector<Node>> ListCloudNodes(int64_t after_inode, int64_t limit);
  // Folders other than the root with a cloud id, shortest path first.
  Result<std::vector<Node>> ListCloudDirs();
  // Files whose cloud id does not begin with prefix.
  Result<int64_t> CountCloudFilesOutside(std::string_view prefix);
  // Points the node at its copy new_id instead of old_id. A file changes
  // only while it is not DIRTY and still has the MD5 the new copy was
  // checked against; false, and nothing changed, otherwise.
  Result<bool> ReplaceCloudID(int64_t inode, std::string_view old_id, std::string_view new_id,
                              std::string_view md5);

  // The one row; children, blob and cloud copy are untouched. The cloud
  // operations given are queued in the same transaction, so a crash can
  // never leave the row gone and its cloud copy with nothing to remove it.
  Status DeleteNode(int64_t inode, std::span<const CloudOp> then = {});
  // Moves the node at old_path (and a folder's whole subtree) to new_path in
  // one transaction, with the cloud operations given. A node other than
  // itself at new_path is replaced, unless it is a folder with children
  // (kNotEmpty). ErrNotFound when nothing is at old_path. A move of the node
  // itself among then takes the cloud id the node has as the rename
  // commits, and is left out when it has none. removed_from is kept with
  // the node (RemovedFrom) when the move hides a file that was removed or
  // replaced while open; any other move passes none and clears it.
  Status RenameNode(std::string_view old_path, std::string_view new_path, int64_t new_parent,
                    std::string_view new_name, std::span<const CloudOp> then = {},
                    std::string_view removed_from = {});
  // The path a hidden file was removed from, as its hiding move recorded
  // it: "" when none was. Kept in the store so that the file's Recently
  // Deleted entry can still take that name after a restart.
  Result<std::string> RemovedFrom(int64_t inode);

  Result<StorageStats> Stats();

  // ---- calls carried out (calls_done.cpp)

  // Whether the call named (as base::CurrentCall names it) was carried out:
  // a change made while answering it committed. Calls are kept for 15
  // minutes, and only the newest 16,384.
  Result<bool> CallDone(std::string_view call);

  // ---- cloud-operation queue (cloud_ops.cpp)

  Status EnqueueCloudOp(const CloudOp& op);
  // after_id: only operations queued after that one (0: from the start).
  Result<std::vector<CloudOp>> ListPendingCloudOps(int64_t limit, int64_t after_id = 0);
  Status DeleteCloudOp(int64_t id);
  // Many at once, in one transaction: a drain of thousands of operations
  // costs a commit per batch, not per operation.
  Status DeleteCloudOps(std::span<const int64_t> ids);
  Status MarkCloudOpError(int64_t id, std::string_view message);
  Status CancelCloudOps(std::string_view gdrive_id, std::string_view op_type);
  // Operations on a copy of another cloud than the one whose ids begin
  // with prefix (the work still owed to that cloud), oldest first.
  Result<int64_t> CountCloudOpsOutside(std::string_view prefix);
  Result<std::vector<CloudOp>> ListCloudOpsOutside(std::string_view prefix, int64_t limit);

  // ---- activity log (activity.cpp); the newest 500 rows are kept

  Status LogActivity(std::string_view event_type, std::string_view path, std::string_view message,
                     int64_t bytes);
  Result<std::vector<ActivityEntry>> ListRecentActivity(int64_t limit);
  // The same as LogActivity, answering the new row's id.
  Result<int64_t> LogActivityRow(std::string_view event_type, std::string_view path, std::string_view message,
                                 int64_t bytes);
  // Rewrites a row's message and bytes and makes its time now; false when
  // the row is no longer kept.
  Result<bool> UpdateActivity(int64_t id, std::string_view message, int64_t bytes);

  // ---- settings and counters (kv.cpp)

  // A missing key gives "" and no error.
  Result<std::string> GetKV(std::string_view key);
  Status SetKV(std::string_view key, std::string_view value);
  // value = value + delta in one statement; a missing key starts at 0.
  Status AddCounter(std::string_view key, int64_t delta);
  // 0 for a missing key, a read error or a value that is not a number.
  int64_t GetCounter(std::string_view key);
  Status SaveJSON(std::string_view key, const nlohmann::json& value);
  // Decodes the saved JSON into *out.
  LoadResult LoadJSON(std::string_view key, nlohmann::json* out);
  // For types with an nlohmann from_json that sets only the keys present:
  // absent fields keep the target's values.
  template <class T>
  LoadResult LoadJSONInto(std::string_view key, T* target) {
    nlohmann::json j;
    LoadResult r = LoadJSON(key, &j);
    if (!r.found || r.error) return r;
    try {
      j.get_to(*target);
    } catch (const std::exception& e) {
      r.error = base::Error(e.what());
    }
    return r;
  }

  // ---- cleanup history (dev_cleanups.cpp)

  Status InsertDevCleanup(const DevCleanup& d);
  // Newest cleaned_at first, then higher id first.
  Result<std::vector<DevCleanup>> ListDevCleanups();
  Result<DevCleanup> GetDevCleanup(int64_t id);
  // Empty message: restored now, error cleared. Otherwise only the error set.
  Status MarkDevRestored(int64_t id, std::string_view message);

  // ---- disk snapshots and freed bytes (disk_snapshots.cpp)

  // One row per local day, holding the day's last reading.
  Status RecordDiskSnapshot(int64_t free_bytes, int64_t total_bytes, int64_t freed_total);
  // The n newest days, oldest first.
  Result<std::vector<DiskSnapshot>> DiskSnapshots(int64_t n);
  // Bytes of "devclean" and "evict" activity per local day over the last n
  // calendar days, oldest day first; days without such rows are absent.
  Result<std::vector<DayBytes>> FreedByDay(int64_t n);

  // ---- Recently Deleted (recently_deleted.cpp)

  Result<int64_t> InsertDeleted(const DeletedFile& d);
  Status SetDeletedBlob(int64_t id, std::string_view blob);
  // before > 0: only rows deleted before it. Newest first, then higher id.
  Result<std::vector<DeletedFile>> ListDeleted(int64_t before);
  // ErrNoRows for a missing id.
  Result<DeletedFile> GetDeleted(int64_t id);
  Status DropDeleted(int64_t id);

  // ---- one-time backfills from older activity rows (backfill.cpp)

  // Both never fail; a backfill that could not finish is not marked done
  // and runs again at the next start.
  void BackfillDevFreed();
  void BackfillDevCleanups();

  // The current Unix second by the store's clock.
  int64_t Now() const;

 private:
  friend struct StoreTestAccess;
  Store(std::unique_ptr<sqlite::Pool> pool, std::string blobs_dir, Options opts);
  // CreateNode with admit run first inside the creating transaction; its
  // failure makes nothing.
  Result<Node> createNode(Node n, const std::function<Status(sqlite::Conn&)>& admit,
                          const std::function<Status(const Node&)>& before_commit);

  std::unique_ptr<sqlite::Pool> pool_;
  std::string blobs_dir_;
  Options opts_;
};

Result<std::unique_ptr<Store>> Open(const std::string& db_path, const std::string& blobs_dir,
                                    Options opts = {});

// The local date "2006-01-02" of a Unix second.
std::string LocalDay(int64_t unix_seconds);

}  // namespace halvora::db

// The node table: lookups, the lists the drive and the tiering engine read,
// changes of one node, renames that carry a folder's subtree along, and the
// storage statistics.
#include <iterator>
#include <string>

#include "db/store.h"
#include "db/store_internal.h"
#include "base/saturating.h"

namespace halvora::db {

using internal::ExecOne;
using internal::kNodeColumns;
using internal::QueryAll;
using internal::QueryOne;
using internal::ReadNode;

Node internal::ReadNode(const sqlite::Stmt& s) {
  Node n;
  n.Inode = s.Int(0);
  n.ParentID = s.Int(1);
  n.Name = s.Text(2);
  n.Path = s.Text(3);
  n.IsDir = s.Bool(4);
  n.Size = s.Int(5);
  n.Mode = static_cast<uint32_t>(s.Int(6));
  n.Mtime = s.Int(7);
  n.Atime = s.Int(8);
  n.State = s.Text(9);
  n.GDriveID = s.Text(10);
  n.MD5Hash = s.Text(11);
  n.LocalBlob = s.Text(12);
  n.Pinned = s.Bool(13);
  n.OriginPath = s.Text(14);
  n.Ctime = s.Int(15);
  return n;
}

namespace {

std::string Select(const char* rest) { return std::string("SELECT ") + kNodeColumns + " FROM nodes " + rest; }

template <class... Args>
Result<Node> GetOne(sqlite::Pool& pool, const std::string& sql, const Args&... args) {
  return QueryOne<Node>(pool, sql, ReadNode, ErrNotFound, args...);
}

template <class... Args>
Result<std::vector<Node>> GetList(sqlite::Pool& pool, const std::string& sql, const Args&... args) {
  return QueryAll<Node>(pool, sql, ReadNode, args...);
}

// ASCII-only lower case, the same folding SQLite's lower() and LIKE apply,
// so a query and the names it is compared with are folded alike.
std::string AsciiLower(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

// An entry of the folder was added, removed or renamed: as on a disk, the
// folder's content and metadata times move to now (make, backup tools and
// file managers watch them).
Status TouchFolder(sqlite::Conn& c, int64_t folder, int64_t now) {
  return c.Exec("UPDATE nodes SET mtime = ?1, ctime = ?1 WHERE inode = ?2 AND is_dir = 1", now, folder);
}

}  // namespace

// ---- lookups

Result<Node> Store::GetNodeByPath(std::string_view path) {
  static const std::string sql = Select("WHERE path = ?1");
  return GetOne(*pool_, sql, NormalizePath(path));
}

Result<Node> Store::GetNodeByInode(int64_t inode) {
  static const std::string sql = Select("WHERE inode = ?1");
  return GetOne(*pool_, sql, inode);
}

Result<Node> Store::GetNodeByGDriveID(std::string_view gdrive_id) {
  static const std::string sql = Select("WHERE gdrive_id = ?1 LIMIT 1");
  return GetOne(*pool_, sql, gdrive_id);
}

Result<int64_t> Store::CountCloudNodes() {
  auto c = pool_->Acquire();
  if (!c) return std::unexpected(c.error());
  auto s = (*c)->Query("SELECT COUNT(*) FROM nodes WHERE gdrive_id IS NOT NULL AND gdrive_id != ''");
  if (!s) return std::unexpected(s.error());
  auto r = s->Step();
  if (!r) return std::unexpected(r.error());
  return *r ? s->Int(0) : 0;
}

// ---- lists

Result<std::vector<Node>> Store::ListChildren(int64_t parent_inode) {
  // Two measured costs shape this (bench/db_bench.cpp, a 10,000-child
  // folder). Growing the vector row by row costs more than the query: each
  // doubling past the allocator's mmap threshold takes fresh pages, so the
  // child count (from the parent index alone) sizes it first. And ORDER BY
  // is_dir, name needs a sort in a temporary b-tree, while name order
  // alone comes straight from the (parent_id, name) unique index; folders
  // are then moved to the front, keeping name order on both sides.
  static const std::string sql = Select("WHERE parent_id = ?1 ORDER BY name ASC");
  auto c = pool_->Acquire();
  if (!c) return std::unexpected(c.error());
  std::vector<Node> out;
  {
    auto n = (*c)->Query("SELECT COUNT(*) FROM nodes WHERE parent_id = ?1", parent_inode);
    if (!n) return std::unexpected(n.error());
    auto r = n->Step();
    if (!r) return std::unexpected(r.error());
    if (*r) out.reserve(static_cast<size_t>(n->Int(0)));
  }
  auto s = (*c)->Query(sql, parent_inode);
  if (!s) return std::unexpected(s.error());
  size_t folders = 0;
  for (;;) {
    auto r = s->Step();
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
    out.push_back(ReadNode(*s));
    if (out.back().IsDir) ++folders;
  }
  if (folders > 0 && folders < out.size()) {
    std::vector<Node> dirs;
    dirs.reserve(folders);
    size_t w = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i].IsDir) {
        dirs.push_back(std::move(out[i]));
      } else {
        if (w != i) out[w] = std::move(out[i]);
        ++w;
      }
    }
    out.resize(w);
    out.insert(out.begin(), std::make_move_iterator(dirs.begin()), std::make_move_iterator(dirs.end()));
  }
  return out;
}

Result<std::vector<Node>> Store::ListChildrenPage(int64_t parent_inode, const std::optional<ChildCursor>& after,
                                                  int64_t limit) {
  static const std::string sql = Select("WHERE parent_id = ?1 AND is_dir = ?2 AND name > ?3 ORDER BY name LIMIT ?4");
  std::vector<Node> out;
  if (limit <= 0) return out;
  // Folders come first: a cursor among the files has left them behind.
  const bool fromFolders = !after || after->isDir;
  if (fromFolders) {
    auto dirs = GetList(*pool_, sql, parent_inode, true, after ? after->name : std::string(), limit);
    if (!dirs) return dirs;
    out = std::move(*dirs);
    if (static_cast<int64_t>(out.size()) >= limit) return out;
  }
  const std::string from = fromFolders ? std::string() : after->name;
  auto files = GetList(*pool_, sql, parent_inode, false, from, limit - static_cast<int64_t>(out.size()));
  if (!files) return files;
  out.insert(out.end(), std::make_move_iterator(files->begin()), std::make_move_iterator(files->end()));
  return out;
}

Result<std::vector<Node>> Store::SearchNodes(std::string_view query, int64_t limit) {
  static const std::string sql = Select(
      "WHERE inode != 1 AND (lower(name) LIKE ?1 ESCAPE '\\' OR lower(path) LIKE ?1 ESCAPE '\\')"
      " ORDER BY is_dir DESC, mtime DESC LIMIT ?2");
  // The user types text, not a pattern: "%" and "_" in it are themselves.
  std::string pattern = "%";
  for (char ch : AsciiLower(NFC(query))) {
    if (ch == '%' || ch == '_' || ch == '\\') pattern += '\\';
    pattern += ch;
  }
  pattern += '%';
  return GetList(*pool_, sql, pattern, limit);
}

// Files waiting for upload whose last change is at or before ?1, oldest first.
constexpr const char* kDirtyCandidates = "WHERE state = 'DIRTY' AND is_dir = 0 AND mtime <= ?1 ORDER BY mtime ASC";

Result<std::vector<Node>> Store::ListDirtyCandidates(int64_t debounce_seconds) {
  static const std::string sql = Select(kDirtyCandidates);
  return GetList(*pool_, sql, base::SaturatingSub(Now(), debounce_seconds));
}

Result<std::vector<int64_t>> Store::ListDirtyCandidateInodes(int64_t debounce_seconds) {
  static const std::string sql = std::string("SELECT inode FROM nodes ") + kDirtyCandidates;
  return QueryAll<int64_t>(
      *pool_, sql, [](sqlite::Stmt& s) { return s.Int(0); }, base::SaturatingSub(Now(), debounce_seconds));
}

Result<std::vector<Node>> Store::ListDirtyDirs() {
  static const std::string sql = Select(
      "WHERE is_dir = 1 AND inode != 1 AND (gdrive_id IS NULL OR gdrive_id = '')"
      " ORDER BY length(path) ASC, path ASC");
  return GetList(*pool_, sql);
}

Result<std::vector<Node>> Store::ListStaleCandidates(int64_t stale_days) {
  static const std::string sql = Select(
      "WHERE state = 'SYNCED' AND is_dir = 0 AND pinned = 0"
      " AND gdrive_id IS NOT NULL AND gdrive_id != '' AND atime < ?1 ORDER BY atime ASC");
  return GetList(*pool_, sql, base::SaturatingSub(Now(), base::DaysToSeconds(stale_days)));
}

Result<std::vector<Node>> Store::ListOldestSyncedCandidates(int64_t limit) {
  static const std::string sql = Select(
      "WHERE state = 'SYNCED' AND is_dir = 0 AND pinned = 0"
      " AND gdrive_id IS NOT NULL AND gdrive_id != '' ORDER BY atime ASC LIMIT ?1");
  return GetList(*pool_, sql, limit);
}

Result<std::vector<Node>> Store::ListHashedFiles(int64_t min_size) {
  static const std::string sql =
      Select("WHERE is_dir = 0 AND md5_hash IS NOT NULL AND md5_hash != '' AND size >= ?1");
  return GetList(*pool_, sql, min_size);
}

Result<std::vector<Node>> Store::ListOffloadedFiles() {
  // substr, not LIKE: LIKE would take "_" in a stored path as a wildcard.
  static const std::string sql =
      Select("WHERE is_dir = 0 AND origin_path != '' AND substr(path, 1, 5) = '/Mac/' ORDER BY inode ASC");
  return GetList(*pool_, sql);
}

// ---- changes

Result<Node> Store::CreateNode(Node n, const std::function<Status(const Node&)>& before_commit) {
  return createNode(std::move(n), {}, before_commit);
}

Result<Node> Store::createNode(Node n, const std::function<Status(sqlite::Conn&)>& admit,
                               const std::function<Status(const Node&)>& before_commit) {
  n.Path = NormalizePath(n.Path);
  n.Name = NFC(n.Name);
  if (std::string why = NameLengthProblem(n.Name); !why.empty())
    return base::Fail("create: " + why, base::ErrorKind::kNameTooLong);
  int64_t now = Now();
  if (n.Mtime == 0) n.Mtime = now;
  if (n.Atime == 0) n.Atime = now;
  if (n.State.empty()) n.State = StateDirty;

  auto c = pool_->Acquire();
  if (!c) return std::unexpected(c.error());
  // The row, its blob path and its folder's times are committed together:
  // one commit, and no moment where a file's row names no blob.
  auto tx = sqlite::WriteTx::Begin(**c);
  if (!tx) return std::unexpected(tx.error());
  if (admit) {
    if (auto s = admit(**c); !s) return std::unexpected(s.error());
  }
  {
    auto s = (*c)->Query(
        "INSERT INTO nodes (parent_id, name, path, is_dir, size, mode, mtime, atime, state,"
        " gdrive_id, md5_hash, local_blob, pinned, origin_path)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) RETURNING inode",
        n.ParentID, n.Name, n.Path, n.IsDir, n.Size, n.Mode, n.Mtime, n.Atime, n.State, n.GDriveID,
        n.MD5Hash, n.LocalBlob, n.Pinned, n.OriginPath);
    if (!s) return std::unexpected(s.error());
    auto r = s->Step();
    if (!r) return std::unexpected(r.error());
    n.Inode = s->Int(0);
    // RETURNING gives the row before the statement finishes: run it out so
    // the insert is complete before anything else uses the connection.
    if (auto done = s->Exec(); !done) return std::unexpected(done.error());
  }
  if (!n.IsDir && n.LocalBlob.empty()) {
    n.LocalBlob = BlobPathForInode(n.Inode);
    if (auto s = (*c)->Exec("UPDATE nodes SET local_blob = ?1 WHERE inode = ?2", n.LocalBlob, n.Inode); !s)
      return std::unexpected(s.error());
  }
  if (auto s = TouchFolder(**c, n.ParentID, now); !s) return std::unexpected(s.error());
  if (auto s = internal::RecordCallDone(**c, now); !s) return std::unexpected(s.error());
  if (before_commit) {
    if (auto s = before_commit(n); !s) return std::unexpected(s.error());
  }
  if (auto s = tx->Commit(); !s) return std::unexpected(s.error());
  return n;
}

// Every NFS WRITE ends here, and a run of writes into one file in one
// second mostly finds the row as it would leave it. Such a row is left
// alone: rewriting it with the same values still wrote its page to the
// log and emptied the page cache of every other connection.
Status Store::UpdateAfterWrite(int64_t inode, int64_t size, int64_t mtime) {
  return ExecOne(*pool_,
                 "UPDATE nodes SET size = ?1, mtime = ?2, atime = ?2, state = 'DIRTY' WHERE inode = ?3 "
                 "AND NOT (size = ?1 AND mtime = ?2 AND atime = ?2 AND state = 'DIRTY')",
                 size, mtime, inode);
}

Status Store::UpdateAtime(int64_t inode, int64_t atime) {
  return ExecOne(*pool_, "UPDATE nodes SET atime = ?1 WHERE inode = ?2", atime, inode);
}

Status Store::UpdateMode(int64_t inode, uint32_t mode) {
  return ExecOne(*pool_, "UPDATE nodes SET mode = ?1, ctime = ?2 WHERE inode = ?3", mode, Now(), inode);
}

Status Store::UpdateTimes(int64_t inode, int64_t atime, int64_t mtime) {
  return ExecOne(*pool_, "UPDATE nodes SET atime = ?1, mtime = ?2, ctime = ?3 WHERE inode = ?4", atime, mtime,
                 Now(), inode);
}

namespace {

Status MarkSyncedOn(sqlite::Conn& c, int64_t inode, std::string_view gdrive_id, std::string_view md5, int64_t atime) {
  if (!gdrive_id.empty() && !md5.empty()) {
    return c.Exec("UPDATE nodes SET state = 'SYNCED', gdrive_id = ?1, md5_hash = ?2, atime = ?3 WHERE inode = ?4",
                  gdrive_id, md5, atime, inode);
  }
  return c.Exec("UPDATE nodes SET state = 'SYNCED', atime = ?1 WHERE inode = ?2", atime, inode);
}

}  // namespace

Status Store::MarkSynced(int64_t inode, std::string_view gdrive_id, std::string_view md5, int64_t atime) {
  auto c = pool_->Acquire();
  if (!c) return std::unexpected(c.error());
  return MarkSyncedOn(**c, inode, gdrive_id, md5, atime);
}

Result<bool> Store::MarkSyncedLogged(int64_t inode, std::string_view gdrive_id, std::string_view md5, int64_t atime,
                                     const std::function<bool(const Node&)>& still, const ActivityEntry& activity,
                                     const std::function<std::vector<CloudOp>(const Node&)>& then) {
  auto c = pool_->Acquire();
  if (!c) return std::unexpected(c.error());
  auto tx = sqlite::WriteTx::Begin(**c);
  if (!tx) return std::unexpected(tx.error());
  if (auto s = MarkSyncedOn(**c, inode, gdrive_id, md5, atime); !s) return std::unexpected(s.error());
  static const std::string sql = Select("WHERE inode = ?1");
  std::optional<Node> now;
  {
    auto s = (*c)->Query(sql, inode);
    if (!s) return std::unexpected(s.error());
    auto r = s->Step();
    if (!r) return std::unexpected(r.error());
    if (*r) now = internal::ReadNode(*s);
  }
  if (!now) return std::unexpected(ErrNotFound);
  const bool held = still(*now);
  if (held) {
    if (auto s =
            internal::InsertActivity(**c, activity.EventType, activity.Path, activity.Message, activity.Bytes, Now());
        !s)
      return std::unexpected(s.error());
  }
  if (then) {
    const int64_t at = Now();
    for (const CloudOp& op : then(*now)) {
      if (auto s = internal::InsertCloudOp(**c, op, at); !s) return std::unexpected(s.error());
    }
  }
  if (auto s = tx->Commit(); !s) return std::unexpected(s.error());
  return held;
}

Status Store::UpdateOffloadedMeta(int64_t inode, int64_t size, int64_t mtime, std::string_view origin_path) {
  return ExecOne(*pool_, "UPDATE nodes SET size = ?1, mtime = ?2, origin_path = ?3 WHERE inode = ?4", size,
                 mtime, origin_path, inode);
}

Status Store::MarkCloudOnly(int64_t inode) {
  return ExecOne(*pool_, "UPDATE nodes SET state = 'CLOUD_ONLY' WHERE inode = ?1", inode);
}

Status Store::SetGDriveID(int64_t inode, std::string_view gdrive_id) {
  return ExecOne(*pool_, "UPDATE nodes SET gdrive_id = ?1, state = 'SYNCED' WHERE inode = ?2", gdrive_id, inode);
}

Status Store::SetPinned(int64_t inode, bool pinned) {
  return ExecOne(*pool_, "UPDATE nodes SET pinned = ?1 WHERE inode = ?2", pinned, inode);
}

Status Store::DeleteNode(int64_t inode, std::span<const CloudOp> then) {
  auto c = pool_->Acquire();
  if (!c) return std::unexpected(c.error());
  auto tx = sqlite::WriteTx::Begin(**c);
  if (!tx) return std::unexpected(tx.error());
  int64_t parent = 0;
  {
    auto s = (*c)->Query("SELECT parent_id FROM nodes WHERE inode = ?1", inode);
    if (!s) return std::unexpected(s.error());
    auto r = s->Step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
    parent = s->Int(0);
  }
  if (auto s = (*c)->Exec("DELETE FROM nodes WHERE inode = ?1", inode); !s) return s;
  const int64_t now = Now();
  if (auto s = TouchFolder(**c, parent, now); !s) return s;
  for (const CloudOp& op : then) {
    if (auto s = internal::InsertCloudOp(**c, op, now); !s) return s;
  }
  if (auto s = internal::RecordCallDone(**c, now); !s) return s;
  return tx->Commit();
}

// ---- rename

Status Store::RenameNode(std::string_view old_path_in, std::string_view new_path_in, int64_t new_parent,
                         std::string_view new_name_in, std::span<const CloudOp> then,
                         std::string_view removed_from) {
  const std::string old_path = NormalizePath(old_path_in);
  const std::string new_path = NormalizePath(new_path_in);
  const std::string new_name = NFC(new_name_in);
  if (old_path == "/" || new_path == "/" || new_path.empty())
    return base::Fail("rename: the drive's root cannot be renamed or replaced", base::ErrorKind::kInvalid);
  if (std::string why = NameLengthProblem(new_name); !why.empty())
    return base::Fail("rename: " + why, base::ErrorKind::kNameTooLong);

  auto c = pool_->Acquire();
  if (!c) return std::unexpected(c.error());
  sqlite::Conn& conn = **c;
  auto tx = sqlite::WriteTx::Begin(conn);
  if (!tx) return std::unexpected(tx.error());

  int64_t inode = 0;
  int64_t old_parent = 0;
  bool is_dir = false;
  std::string gdrive_id;
  {
    auto s = conn.Query("SELECT inode, is_dir, parent_id, gdrive_id FROM nodes WHERE path = ?1", old_path);
    if (!s) return std::unexpected(s.error());
    auto r = s->Step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::unexpected(ErrNotFound);
    inode = s->Int(0);
    is_dir = s->Bool(1);
    old_parent = s->Int(2);
    gdrive_id = s->Text(3);
  }
  // A folder moved under itself would lose its subtree from the tree.
  const std::string old_prefix = old_path + "/";
  if (is_dir && new_path.starts_with(old_prefix))
    return base::Fail("rename: a folder cannot be moved into itself", base::ErrorKind::kInvalid);

  // Replace whatever else sits at the target, but never a folder that still
  // has children: deleting only its row would leave them orphaned.
  {
    auto s = conn.Query(
        "SELECT inode, is_dir, EXISTS (SELECT 1 FROM nodes AS c WHERE c.parent_id = nodes.inode)"
        " FROM nodes WHERE path = ?1 AND inode != ?2",
        new_path, inode);
    if (!s) return std::unexpected(s.error());
    auto r = s->Step();
    if (!r) return std::unexpected(r.error());
    if (*r) {
      int64_t target = s->Int(0);
      if (s->Bool(1) && s->Bool(2))
        return base::Fail("rename: target folder is not empty", base::ErrorKind::kNotEmpty);
      s = sqlite::Stmt();
      if (auto d = conn.Exec("DELETE FROM nodes WHERE inode = ?1", target); !d) return d;
    }
  }

  // A move changes the node's metadata, never its content: the mtime that
  // rsync and make compare stays as it was.
  const int64_t now = Now();
  if (auto u = conn.Exec(
          "UPDATE nodes SET parent_id = ?1, name = ?2, path = ?3, ctime = ?4, removed_from = ?5 WHERE inode = ?6",
          new_parent, new_name, new_path, now, removed_from, inode);
      !u)
    return u;
  if (auto t = TouchFolder(conn, old_parent, now); !t) return t;
  if (new_parent != old_parent) {
    if (auto t = TouchFolder(conn, new_parent, now); !t) return t;
  }

  if (is_dir) {
    // The descendants are exactly the paths in [old + "/", old + "0"): "0"
    // is the byte after "/", and text compares byte by byte. A range on the
    // unique path index, with no pattern that a "%" or "_" in a name could
    // widen.
    std::string upper = old_path + "0";
    std::vector<std::pair<int64_t, std::string>> subtree;
    {
      auto s = conn.Query("SELECT inode, path FROM nodes WHERE path >= ?1 AND path < ?2", old_prefix, upper);
      if (!s) return std::unexpected(s.error());
      for (;;) {
        auto r = s->Step();
        if (!r) return std::unexpected(r.error());
        if (!*r) break;
        subtree.emplace_back(s->Int(0), s->Text(1));
      }
    }
    for (const auto& [ino, path] : subtree) {
      std::string moved = new_path + path.substr(old_path.size());
      if (auto u = conn.Exec("UPDATE nodes SET path = ?1 WHERE inode = ?2", moved, ino); !u) return u;
    }
  }
  for (CloudOp op : then) {
    if (op.OpType == OpMove && op.Inode == inode) {
      // The caller looked before this transaction; the node's first upload
      // may have been recorded since, or its copy forgotten.
      if (gdrive_id.empty()) continue;
      op.GDriveID = gdrive_id;
    }
    if (auto s = internal::InsertCloudOp(conn, op, now); !s) return s;
  }
  if (auto s = internal::RecordCallDone(conn, now); !s) return s;
  return tx->Commit();
}

Result<std::string> Store::RemovedFrom(int64_t inode) {
  return QueryOne<std::string>(
      *pool_, "SELECT removed_from FROM nodes WHERE inode = ?1", [](const sqlite::Stmt& s) { return s.Text(0); },
      ErrNotFound, inode);
}

// ---- statistics

Result<StorageStats> Store::Stats() {
  auto c = pool_->Acquire();
  if (!c) return std::unexpected(c.error());
  StorageStats st;
  auto s = (*c)->Query(
      "SELECT files, dirs, dirty_files, synced_files, cloud_only_files, local_bytes, cloud_only_bytes,"
      " total_bytes, pending_ops FROM node_counts WHERE id = 1");
  if (!s) return std::unexpected(s.error());
  auto r = s->Step();
  if (!r) return std::unexpected(r.error());
  if (*r) {
    st.TotalFiles = s->Int(0);
    st.TotalDirs = s->Int(1);
    st.DirtyFiles = s->Int(2);
    st.SyncedFiles = s->Int(3);
    st.CloudOnlyFiles = s->Int(4);
    st.LocalCacheBytes = s->Int(5);
    st.CloudOnlyBytes = s->Int(6);
    st.TotalVirtual = s->Int(7);
    st.PendingOps = s->Int(8);
  }
  st.SavedDiskBytes = st.CloudOnlyBytes;
  return st;
}

}  // namespace halvora::db

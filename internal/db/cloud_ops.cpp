// The queue of cloud operations deferred for later: the unified filesystem
// writes them (deletes, moves, new folders), the tiering engine drains them
// oldest first and records failed attempts.
#include "db/store.h"
#include "db/store_internal.h"

namespace halvora::db {

using internal::ExecOne;

Status internal::InsertCloudOp(sqlite::Conn& c, const CloudOp& op, int64_t now) {
  int64_t created = op.CreatedAt == 0 ? now : op.CreatedAt;
  return c.Exec(
      "INSERT INTO cloud_ops (op_type, inode, gdrive_id, src_path, dst_path, parent_gdrive_id,"
      " new_name, attempts, last_error, created_at)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      op.OpType, op.Inode, op.GDriveID, op.SrcPath, op.DstPath, op.ParentGDriveID, op.NewName, op.Attempts,
      op.LastError, created);
}

Status Store::EnqueueCloudOp(const CloudOp& op) {
  auto c = pool_->Acquire();
  if (!c) return std::unexpected(c.error());
  return internal::InsertCloudOp(**c, op, Now());
}

namespace {

constexpr const char* kOpColumns =
    "id, op_type, inode, gdrive_id, src_path, dst_path, parent_gdrive_id, new_name, attempts, last_error, created_at";

CloudOp ReadOp(const sqlite::Stmt& r) {
  CloudOp op;
  op.ID = r.Int(0);
  op.OpType = r.Text(1);
  op.Inode = r.Int(2);
  op.GDriveID = r.Text(3);
  op.SrcPath = r.Text(4);
  op.DstPath = r.Text(5);
  op.ParentGDriveID = r.Text(6);
  op.NewName = r.Text(7);
  op.Attempts = static_cast<int>(r.Int(8));
  op.LastError = r.Text(9);
  op.CreatedAt = r.Int(10);
  return op;
}

// Operations that name a cloud copy (one without an id has nothing to do
// in any cloud) whose id is not of the cloud whose ids begin with ?1: the
// ids below the prefix and those from ?2 (the prefix with its last byte
// raised) up. Two ranges of the gdrive_id index, so the dashboard's status,
// which asks on every refresh, reads only those operations however long the
// other cloud's queue grows.
constexpr const char* kBelow = " FROM cloud_ops WHERE gdrive_id > '' AND gdrive_id < ?1";
constexpr const char* kAbove = " FROM cloud_ops WHERE gdrive_id >= ?2";

// The first string above every string that starts with prefix; empty when
// there is none (a prefix of nothing but 0xFF bytes).
std::string PastPrefix(std::string_view prefix) {
  std::string s(prefix);
  while (!s.empty() && static_cast<unsigned char>(s.back()) == 0xFF) s.pop_back();
  if (!s.empty()) s.back() = static_cast<char>(static_cast<unsigned char>(s.back()) + 1);
  return s;
}

}  // namespace

Result<std::vector<CloudOp>> Store::ListPendingCloudOps(int64_t limit, int64_t after_id) {
  auto c = pool_->Acquire();
  if (!c) return std::unexpected(c.error());
  static const std::string sql =
      std::string("SELECT ") + kOpColumns + " FROM cloud_ops WHERE id > ?2 ORDER BY id ASC LIMIT ?1";
  auto s = (*c)->Query(sql, limit, after_id);
  if (!s) return std::unexpected(s.error());
  return internal::ReadAll<CloudOp>(*s, ReadOp);
}

Result<int64_t> Store::CountCloudOpsOutside(std::string_view prefix) {
  auto c = pool_->Acquire();
  if (!c) return std::unexpected(c.error());
  if (prefix.empty()) return 0;  // every id is of that cloud
  std::string past = PastPrefix(prefix);
  static const std::string sql = std::string("SELECT (SELECT COUNT(*)") + kBelow + ") + (SELECT COUNT(*)" + kAbove +
                                 " AND ?2 != '')";
  auto s = (*c)->Query(sql, prefix, past);
  if (!s) return std::unexpected(s.error());
  auto r = s->Step();
  if (!r) return std::unexpected(r.error());
  return *r ? s->Int(0) : 0;
}

Result<std::vector<CloudOp>> Store::ListCloudOpsOutside(std::string_view prefix, int64_t limit) {
  auto c = pool_->Acquire();
  if (!c) return std::unexpected(c.error());
  if (prefix.empty()) return std::vector<CloudOp>{};
  std::string past = PastPrefix(prefix);
  static const std::string sql = std::string("SELECT ") + kOpColumns + kBelow + " UNION ALL SELECT " + kOpColumns +
                                 kAbove + " AND ?2 != '' ORDER BY id ASC LIMIT ?3";
  auto s = (*c)->Query(sql, prefix, past, limit);
  if (!s) return std::unexpected(s.error());
  return internal::ReadAll<CloudOp>(*s, ReadOp);
}

Status Store::DeleteCloudOp(int64_t id) { return ExecOne(*pool_, "DELETE FROM cloud_ops WHERE id = ?1", id); }

Status Store::DeleteCloudOps(std::span<const int64_t> ids) {
  if (ids.empty()) return {};
  auto c = pool_->Acquire();
  if (!c) return std::unexpected(c.error());
  auto tx = sqlite::WriteTx::Begin(**c);
  if (!tx) return std::unexpected(tx.error());
  for (int64_t id : ids) {
    if (auto s = (*c)->Exec("DELETE FROM cloud_ops WHERE id = ?1", id); !s) return s;
  }
  return tx->Commit();
}

Status Store::MarkCloudOpError(int64_t id, std::string_view message) {
  return ExecOne(*pool_, "UPDATE cloud_ops SET attempts = attempts + 1, last_error = ?1 WHERE id = ?2", message,
                 id);
}

Status Store::CancelCloudOps(std::string_view gdrive_id, std::string_view op_type) {
  return ExecOne(*pool_, "DELETE FROM cloud_ops WHERE gdrive_id = ?1 AND op_type = ?2", gdrive_id, op_type);
}

}  // namespace halvora::db

// The node lists and the one change that moving copies from one cloud to
// another needs. The change tests its conditions in the statement itself:
// drive writes take no inode lock, so a write landing after the mover read
// the node must keep the node DIRTY and its old copy named.
#include "db/store.h"
#include "db/store_internal.h"

namespace halvora::db {

using internal::kNodeColumns;
using internal::QueryAll;
using internal::ReadNode;

Result<std::vector<Node>> Store::ListCloudNodes(int64_t after_inode, int64_t limit) {
  static const std::string sql = std::string("SELECT ") + kNodeColumns +
                                 " FROM nodes WHERE inode > ?1 AND inode != 1"
                                 " AND gdrive_id IS NOT NULL AND gdrive_id != '' ORDER BY inode ASC LIMIT ?2";
  return QueryAll<Node>(*pool_, sql, ReadNode, after_inode, limit);
}

Result<std::vector<Node>> Store::ListCloudDirs() {
  static const std::string sql = std::string("SELECT ") + kNodeColumns +
                                 " FROM nodes WHERE is_dir = 1 AND inode != 1"
                                 " AND gdrive_id IS NOT NULL AND gdrive_id != ''"
                                 " ORDER BY length(path) ASC, path ASC";
  return QueryAll<Node>(*pool_, sql, ReadNode);
}

Result<int64_t> Store::CountCloudFilesOutside(std::string_view prefix) {
  auto c = pool_->Acquire();
  if (!c) return std::unexpected(c.error());
  auto s = (*c)->Query(
      "SELECT COUNT(*) FROM nodes WHERE is_dir = 0 AND gdrive_id IS NOT NULL AND gdrive_id != ''"
      " AND substr(gdrive_id, 1, length(?1)) != ?1",
      prefix);
  if (!s) return std::unexpected(s.error());
  auto r = s->Step();
  if (!r) return std::unexpected(r.error());
  return *r ? s->Int(0) : 0;
}

Result<bool> Store::ReplaceCloudID(int64_t inode, std::string_view old_id, std::string_view new_id,
                                   std::string_view md5) {
  auto c = pool_->Acquire();
  if (!c) return std::unexpected(c.error());
  if (auto s = (*c)->Exec(
          "UPDATE nodes SET gdrive_id = ?1 WHERE inode = ?2 AND gdrive_id = ?3"
          " AND (is_dir = 1 OR (state != 'DIRTY' AND md5_hash = ?4))",
          new_id, inode, old_id, md5);
      !s) {
    return std::unexpected(s.error());
  }
  return (*c)->Changes() > 0;
}

}  // namespace halvora::db

// A newer version of a file made in the cloud, taken into its node. The
// record gets the cloud's size, MD5 and modification time and turns
// cloud-only, so the next open downloads the new contents and checks them
// against these values.
//
// The test for local changes sits in the statement itself: drive writes do
// not take the inode lock, so a write landing after the caller read the
// node must still win over the cloud's version.
#include "db/store.h"
#include "db/store_internal.h"

namespace halvora::db {

Result<bool> Store::ApplyRemoteVersion(int64_t inode, int64_t size, std::string_view md5, int64_t mtime) {
  auto c = pool_->Acquire();
  if (!c) return std::unexpected(c.error());
  if (auto s = (*c)->Exec(
          "UPDATE nodes SET size = ?1, md5_hash = ?2, mtime = ?3, state = 'CLOUD_ONLY'"
          " WHERE inode = ?4 AND is_dir = 0 AND state != 'DIRTY'",
          size, md5, mtime, inode);
      !s) {
    return std::unexpected(s.error());
  }
  return (*c)->Changes() > 0;
}

}  // namespace halvora::db

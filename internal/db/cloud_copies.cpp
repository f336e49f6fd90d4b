// What keeps a removed file removed while the cloud still shows it.
//
// A file removed from the drive lives on in the cloud until its queued
// delete goes through, which may take many tries; the cloud's change feed
// and folder listings meanwhile still show it, and they also replay the
// drive's own uploads. Taking any of those for a new file would bring the
// removed file back and leave its cloud copy live. So a node is made from
// the cloud only for an id the drive has not let go of, decided in the
// transaction that makes it: a restore makes its node before it drops its
// Recently Deleted entry, so one of the two is always there to be seen.
//
// cloud_copies remembers, per cloud id, the MD5 the drive last held for it
// (kept by triggers on nodes, see schema.cpp), and so outlives the node: a
// late listing of the drive's own version is recognised, while a version
// made elsewhere afterwards still comes in.
#include "db/store.h"
#include "db/store_internal.h"

namespace halvora::db {

const base::Error ErrLetGo = base::Error::Sentinel(
    "db.ErrLetGo", "the drive has let this cloud file go", base::ErrorKind::kExists);

Result<Node> Store::CreateNodeFromCloud(Node n) {
  const std::string id = n.GDriveID;
  const std::string md5 = n.MD5Hash;
  if (id.empty()) return CreateNode(std::move(n));
  return createNode(
      std::move(n),
      [&](sqlite::Conn& c) -> Status {
        auto s = c.Query(
            "SELECT EXISTS (SELECT 1 FROM nodes WHERE gdrive_id = ?1)"
            " OR EXISTS (SELECT 1 FROM deleted_files WHERE gdrive_id = ?1)"
            " OR EXISTS (SELECT 1 FROM cloud_ops WHERE gdrive_id = ?1 AND op_type = 'DELETE')"
            " OR EXISTS (SELECT 1 FROM cloud_copies WHERE gdrive_id = ?1 AND lower(md5) = lower(?2))",
            id, md5);
        if (!s) return std::unexpected(s.error());
        auto r = s->Step();
        if (!r) return std::unexpected(r.error());
        if (*r && s->Bool(0)) return std::unexpected(ErrLetGo);
        return {};
      },
      {});
}

Status Store::ForgetCloudCopy(std::string_view gdrive_id) {
  return internal::ExecOne(*pool_, "DELETE FROM cloud_copies WHERE gdrive_id = ?1", gdrive_id);
}

}  // namespace halvora::db

// The activity log: the durable history the dashboard shows, trimmed to the
// newest 500 rows on every insert.
#include "db/store.h"
#include "db/store_internal.h"

namespace halvora::db {

namespace {
constexpr int64_t kActivityKept = 500;
}

Status internal::InsertActivity(sqlite::Conn& c, std::string_view event_type, std::string_view path,
                                std::string_view message, int64_t bytes, int64_t now) {
  if (auto s =
          c.Exec("INSERT INTO activity_log (event_type, path, message, bytes, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                 event_type, path, message, bytes, now);
      !s)
    return s;
  // Everything at or below the 501st newest id goes: one index probe and a
  // range delete instead of a NOT IN over the kept rows. A failed trim only
  // leaves a few extra rows until the next insert.
  (void)c.Exec("DELETE FROM activity_log WHERE id <= (SELECT id FROM activity_log ORDER BY id DESC LIMIT 1 OFFSET ?1)",
               kActivityKept);
  return {};
}

Status Store::LogActivity(std::string_view event_type, std::string_view path, std::string_view message, int64_t bytes) {
  auto c = pool_->Acquire();
  if (!c) return std::unexpected(c.error());
  // The insert and the trim commit together: one commit, not two.
  auto tx = sqlite::WriteTx::Begin(**c);
  if (!tx) return std::unexpected(tx.error());
  if (auto s = internal::InsertActivity(**c, event_type, path, message, bytes, Now()); !s) return s;
  return tx->Commit();
}

Result<int64_t> Store::LogActivityRow(std::string_view event_type, std::string_view path, std::string_view message,
                                      int64_t bytes) {
  auto c = pool_->Acquire();
  if (!c) return std::unexpected(c.error());
  auto tx = sqlite::WriteTx::Begin(**c);
  if (!tx) return std::unexpected(tx.error());
  if (auto s = internal::InsertActivity(**c, event_type, path, message, bytes, Now()); !s)
    return std::unexpected(s.error());
  int64_t id = sqlite3_last_insert_rowid((*c)->raw());
  if (auto s = tx->Commit(); !s) return std::unexpected(s.error());
  return id;
}

Result<bool> Store::UpdateActivity(int64_t id, std::string_view message, int64_t bytes) {
  auto c = pool_->Acquire();
  if (!c) return std::unexpected(c.error());
  if (auto s = (*c)->Exec("UPDATE activity_log SET message = ?1, bytes = ?2, created_at = ?3 WHERE id = ?4", message,
                          bytes, Now(), id);
      !s)
    return std::unexpected(s.error());
  return (*c)->Changes() > 0;
}

Result<std::vector<ActivityEntry>> Store::ListRecentActivity(int64_t limit) {
  auto c = pool_->Acquire();
  if (!c) return std::unexpected(c.error());
  auto s = (*c)->Query(
      "SELECT id, event_type, path, message, bytes, created_at FROM activity_log ORDER BY id DESC LIMIT ?1", limit);
  if (!s) return std::unexpected(s.error());
  return internal::ReadAll<ActivityEntry>(*s, [](const sqlite::Stmt& r) {
    ActivityEntry a;
    a.ID = r.Int(0);
    a.EventType = r.Text(1);
    a.Path = r.Text(2);
    a.Message = r.Text(3);
    a.Bytes = r.Int(4);
    a.CreatedAt = r.Int(5);
    return a;
  });
}

}  // namespace halvora::db

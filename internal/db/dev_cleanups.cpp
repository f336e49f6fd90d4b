// The cleanup history: every developer folder or cache that was deleted,
// kept so that it can be reinstalled later.
#include "db/store.h"
#include "db/store_internal.h"

namespace halvora::db {

namespace {

// ReadDevCleanup reads these columns by position, so the two must stay in the same order.
constexpr const char* kColumns =
    "id, path, kind, name, project, project_path, rel_path, bytes, cleaned_at, restored_at, last_error";

DevCleanup ReadDevCleanup(const sqlite::Stmt& r) {
  DevCleanup d;
  d.ID = r.Int(0);
  d.Path = r.Text(1);
  d.Kind = r.Text(2);
  d.Name = r.Text(3);
  d.Project = r.Text(4);
  d.ProjectPath = r.Text(5);
  d.RelPath = r.Text(6);
  d.Bytes = r.Int(7);
  d.CleanedAt = r.Int(8);
  d.RestoredAt = r.Int(9);
  d.LastError = r.Text(10);
  return d;
}

}  // namespace

// A CleanedAt of zero stamps the row with the current time; restored_at and last_error are not
// written here.
Status Store::InsertDevCleanup(const DevCleanup& d) {
  return internal::ExecOne(*pool_,
                           "INSERT INTO dev_cleanups (path, kind, name, project, project_path, rel_path, bytes,"
                           " cleaned_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                           d.Path, d.Kind, d.Name, d.Project, d.ProjectPath, d.RelPath, d.Bytes,
                           d.CleanedAt == 0 ? Now() : d.CleanedAt);
}

// Newest cleanup first; for rows cleaned in the same second, the higher id comes first.
Result<std::vector<DevCleanup>> Store::ListDevCleanups() {
  static const std::string sql =
      std::string("SELECT ") + kColumns + " FROM dev_cleanups ORDER BY cleaned_at DESC, id DESC";
  return internal::QueryAll<DevCleanup>(*pool_, sql, ReadDevCleanup);
}

Result<DevCleanup> Store::GetDevCleanup(int64_t id) {
  static const std::string sql = std::string("SELECT ") + kColumns + " FROM dev_cleanups WHERE id = ?1";
  // An id with no row yields ErrNotFound.
  return internal::QueryOne<DevCleanup>(*pool_, sql, ReadDevCleanup, ErrNotFound, id);
}

// An empty message means the restore worked: restored_at becomes now and any earlier error is
// cleared. A non-empty message only records the error and leaves restored_at as it was.
Status Store::MarkDevRestored(int64_t id, std::string_view message) {
  if (message.empty()) {
    return internal::ExecOne(*pool_, "UPDATE dev_cleanups SET restored_at = ?1, last_error = '' WHERE id = ?2",
                             Now(), id);
  }
  return internal::ExecOne(*pool_, "UPDATE dev_cleanups SET last_error = ?1 WHERE id = ?2", message, id);
}

}  // namespace halvora::db

// The drive's Recently Deleted list: one row per deleted file that can still
// be brought back, from a kept local copy or from the cloud's trash. The
// unified filesystem owns what the rows mean; this file only keeps them.
#include "db/store.h"
#include "db/store_internal.h"

namespace halvora::db {

namespace {

// Column order is fixed: ReadDeleted reads the columns by position 0 to 9, so a column added or
// moved here must move there too.
constexpr const char* kColumns = "id, path, name, size, mode, mtime, gdrive_id, md5_hash, blob, deleted_at";

// Turns one result row into a DeletedFile. InCloud is not a column: it is true exactly when the
// row has a cloud id.
DeletedFile ReadDeleted(const sqlite::Stmt& r) {
  DeletedFile d;
  d.ID = r.Int(0);
  d.Path = r.Text(1);
  d.Name = r.Text(2);
  d.Size = r.Int(3);
  d.Mode = static_cast<uint32_t>(r.Int(4));
  d.Mtime = r.Int(5);
  d.GDriveID = r.Text(6);
  d.MD5Hash = r.Text(7);
  d.Blob = r.Text(8);
  d.DeletedAt = r.Int(9);
  d.InCloud = !d.GDriveID.empty();
  return d;
}

}  // namespace

// The id in `d` is ignored; the database assigns a fresh one and RETURNING hands it back. InCloud
// is not stored either, because it is derived from GDriveID when the row is read.
Result<int64_t> Store::InsertDeleted(const DeletedFile& d) {
  auto c = pool_->Acquire();
  if (!c) return std::unexpected(c.error());
  auto s = (*c)->Query(
      "INSERT INTO deleted_files (path, name, size, mode, mtime, gdrive_id, md5_hash, blob, deleted_at)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) RETURNING id",
      d.Path, d.Name, d.Size, d.Mode, d.Mtime, d.GDriveID, d.MD5Hash, d.Blob, d.DeletedAt);
  if (!s) return std::unexpected(s.error());
  // Step moves onto the single row that RETURNING yields, so column 0 holds the new id.
  auto r = s->Step();
  if (!r) return std::unexpected(r.error());
  int64_t id = s->Int(0);
  // The id is returned only when Exec also succeeds in finishing the statement; if it fails, its
  // error is returned and the id is discarded.
  if (auto done = s->Exec(); !done) return std::unexpected(done.error());
  return id;
}

Status Store::SetDeletedBlob(int64_t id, std::string_view blob) {
  return internal::ExecOne(*pool_, "UPDATE deleted_files SET blob = ?1 WHERE id = ?2", blob, id);
}

// Returns the newest rows first, and rows with the same deleted_at are ordered by higher id. A
// positive `before` keeps only rows deleted strictly earlier. For example, with rows at 100, 200
// and 200, before=200 returns only the row at 100. Zero or a negative value returns every row.
Result<std::vector<DeletedFile>> Store::ListDeleted(int64_t before) {
  static const std::string all =
      std::string("SELECT ") + kColumns + " FROM deleted_files ORDER BY deleted_at DESC, id DESC";
  static const std::string older = std::string("SELECT ") + kColumns +
                                   " FROM deleted_files WHERE deleted_at < ?1 ORDER BY deleted_at DESC, id DESC";
  if (before > 0) return internal::QueryAll<DeletedFile>(*pool_, older, ReadDeleted, before);
  return internal::QueryAll<DeletedFile>(*pool_, all, ReadDeleted);
}

// An id with no row gives ErrNoRows, not ErrNotFound.
Result<DeletedFile> Store::GetDeleted(int64_t id) {
  static const std::string sql = std::string("SELECT ") + kColumns + " FROM deleted_files WHERE id = ?1";
  return internal::QueryOne<DeletedFile>(*pool_, sql, ReadDeleted, ErrNoRows, id);
}

Status Store::DropDeleted(int64_t id) {
  return internal::ExecOne(*pool_, "DELETE FROM deleted_files WHERE id = ?1", id);
}

}  // namespace halvora::db

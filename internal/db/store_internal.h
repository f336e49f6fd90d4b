// Helpers shared by the store's operation files: borrowing a connection and
// reading rows into records.
#pragma once

#include <vector>

#include "db/sqlite.h"
#include "db/store.h"

namespace halvora::db::internal {

// The columns every node query selects, in db::Node's order.
inline constexpr const char* kNodeColumns =
    "inode, parent_id, name, path, is_dir, size, mode, mtime, atime, state,"
    " gdrive_id, md5_hash, local_blob, pinned, origin_path, ctime";

Node ReadNode(const sqlite::Stmt& s);

// Queues one cloud operation on the connection, inside the caller's
// transaction when one is open.
Status InsertCloudOp(sqlite::Conn& c, const CloudOp& op, int64_t now);

// Inside the caller's transaction, notes that the call this thread answers
// (base::CurrentCall) was carried out, when it answers one.
Status RecordCallDone(sqlite::Conn& c, int64_t now);

// Adds one activity row and trims the log to its newest rows, inside the
// caller's transaction when one is open.
Status InsertActivity(sqlite::Conn& c, std::string_view event_type, std::string_view path, std::string_view message,
                      int64_t bytes, int64_t now);

// The cleanup record that a "Deleted <label> (regenerable)" activity row
// stands for (the history backfill).
DevCleanup DevCleanupFromActivity(std::string_view path, std::string_view message, int64_t bytes,
                                  int64_t created_at);

// Steps through every row, reading each with read; any error gives only the
// error.
template <class T, class Read>
Result<std::vector<T>> ReadAll(sqlite::Stmt& s, Read read) {
  std::vector<T> out;
  for (;;) {
    auto r = s.Step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return out;
    out.push_back(read(s));
  }
}

// Every row of one query on a borrowed connection, each read with read.
template <class T, class Read, class... Args>
Result<std::vector<T>> QueryAll(sqlite::Pool& pool, std::string_view sql, Read read, const Args&... args) {
  auto c = pool.Acquire();
  if (!c) return std::unexpected(c.error());
  auto s = (*c)->Query(sql, args...);
  if (!s) return std::unexpected(s.error());
  return ReadAll<T>(*s, read);
}

// The first row of one query on a borrowed connection, read with read;
// missing when there is none.
template <class T, class Read, class... Args>
Result<T> QueryOne(sqlite::Pool& pool, std::string_view sql, Read read, const base::Error& missing,
                   const Args&... args) {
  auto c = pool.Acquire();
  if (!c) return std::unexpected(c.error());
  auto s = (*c)->Query(sql, args...);
  if (!s) return std::unexpected(s.error());
  auto r = s->Step();
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::unexpected(missing);
  return read(*s);
}

// One statement on a borrowed connection: prepared, bound and run.
template <class... Args>
Status ExecOne(sqlite::Pool& pool, std::string_view sql, const Args&... args) {
  auto c = pool.Acquire();
  if (!c) return std::unexpected(c.error());
  return (*c)->Exec(sql, args...);
}

}  // namespace halvora::db::internal

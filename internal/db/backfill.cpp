// Two one-time backfills that rebuild, from older activity rows, what later
// versions record directly: the freed-bytes counter and the cleanup history.
//
// Both read the rows that the developer clean-up wrote for every folder it
// deleted: "Deleted <label> (regenerable)", where the label of a build
// folder is "<project> / <path inside the project>" and that of a cache is
// its name. Each backfill runs in one write transaction together with its
// "done" mark, so a backfill that fails part-way leaves nothing behind and
// is not marked done: it simply runs again at the next start.
#include "db/store.h"
#include "db/store_internal.h"

namespace halvora::db {

namespace {

constexpr const char* kFreedKey = "dev_cleanup_freed_bytes";
constexpr const char* kBackfilledKey = "dev_cleanups_backfilled";

// GLOB rather than LIKE: case-sensitive, so it matches exactly the text the
// clean-up writes and that the label parsing below strips.
constexpr const char* kCleanupRows = "message GLOB 'Deleted * (regenerable)'";

// Go's filepath.Base.
std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.find_last_of('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Whether the key has a non-empty value; an error stops the backfill.
Result<bool> IsSet(sqlite::Conn& c, const char* key) {
  auto s = c.Query("SELECT value FROM kv_store WHERE key = ?1", key);
  if (!s) return std::unexpected(s.error());
  auto r = s->Step();
  if (!r) return std::unexpected(r.error());
  return *r && !s->Text(0).empty();
}

Status SetKey(sqlite::Conn& c, const char* key, const std::string& value) {
  return c.Exec("INSERT INTO kv_store (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                key, value);
}

}  // namespace

DevCleanup internal::DevCleanupFromActivity(std::string_view path, std::string_view message, int64_t bytes,
                                  int64_t created_at) {
  std::string_view label = message;
  if (label.starts_with("Deleted ")) label.remove_prefix(8);
  if (label.ends_with(" (regenerable)")) label.remove_suffix(14);

  DevCleanup d;
  d.Path = std::string(path);
  d.Name = BaseName(path);
  d.Bytes = bytes;
  d.CleanedAt = created_at;
  d.Kind = "cache";
  d.Project = std::string(label);
  if (size_t sep = label.find(" / "); sep != std::string_view::npos) {
    d.Kind = "artifact";
    d.Project = std::string(label.substr(0, sep));
    d.RelPath = std::string(label.substr(sep + 3));
    std::string ending = "/" + d.RelPath;
    if (path.ends_with(ending)) d.ProjectPath = std::string(path.substr(0, path.size() - ending.size()));
  }
  return d;
}

void Store::BackfillDevFreed() {
  auto c = pool_->Acquire();
  if (!c) return;
  sqlite::Conn& conn = **c;
  auto tx = sqlite::WriteTx::Begin(conn);
  if (!tx) return;
  auto set = IsSet(conn, kFreedKey);
  if (!set || *set) return;

  int64_t sum = 0;
  {
    auto s = conn.Query(std::string("SELECT COALESCE(SUM(bytes), 0) FROM activity_log WHERE ") + kCleanupRows);
    if (!s) return;
    auto r = s->Step();
    if (!r) return;  // a failed sum is not a sum of 0: leave the key unset
    if (*r) sum = s->Int(0);
  }
  if (!SetKey(conn, kFreedKey, std::to_string(sum))) return;
  (void)tx->Commit();
}

void Store::BackfillDevCleanups() {
  auto c = pool_->Acquire();
  if (!c) return;
  sqlite::Conn& conn = **c;
  auto tx = sqlite::WriteTx::Begin(conn);
  if (!tx) return;
  auto set = IsSet(conn, kBackfilledKey);
  if (!set || *set) return;

  std::vector<DevCleanup> records;
  {
    auto s = conn.Query(std::string("SELECT path, message, bytes, created_at FROM activity_log WHERE ") +
                        kCleanupRows + " ORDER BY id ASC");
    if (!s) return;
    for (;;) {
      auto r = s->Step();
      if (!r) return;
      if (!*r) break;
      records.push_back(internal::DevCleanupFromActivity(s->Text(0), s->Text(1), s->Int(2), s->Int(3)));
    }
  }
  int64_t now = Now();
  for (const DevCleanup& d : records) {
    auto s = conn.Exec(
        "INSERT INTO dev_cleanups (path, kind, name, project, project_path, rel_path, bytes, cleaned_at)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        d.Path, d.Kind, d.Name, d.Project, d.ProjectPath, d.RelPath, d.Bytes, d.CleanedAt == 0 ? now : d.CleanedAt);
    if (!s) return;  // rolled back whole: no half history, no "done" mark
  }
  if (!SetKey(conn, kBackfilledKey, "1")) return;
  (void)tx->Commit();
}

}  // namespace halvora::db

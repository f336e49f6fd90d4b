#include "db/schema.h"

#include <array>
#include <utility>

namespace halvora::db {

const std::vector<std::string>& ConnectionPragmas() {
  static const std::vector<std::string> p = {
      "PRAGMA journal_mode = WAL;",
      "PRAGMA synchronous = NORMAL;",
      "PRAGMA foreign_keys = ON;",
      "PRAGMA busy_timeout = 5000;",
  };
  return p;
}

// AUTOINCREMENT on nodes is what keeps inode numbers from ever being reused:
// they go into NFS file handles and blob names, so a number once given out
// must never name another file. The other tables use it for the same
// monotonic ids the history readers sort by.
const std::string& SchemaScript() {
  static const std::string s = R"sql(
CREATE TABLE IF NOT EXISTS nodes (
    inode       INTEGER PRIMARY KEY AUTOINCREMENT,
    parent_id   INTEGER NOT NULL,
    name        TEXT    NOT NULL,
    path        TEXT    NOT NULL UNIQUE,
    is_dir      BOOLEAN NOT NULL DEFAULT 0,
    size        INTEGER NOT NULL DEFAULT 0,
    mode        INTEGER NOT NULL,
    mtime       INTEGER NOT NULL,
    atime       INTEGER NOT NULL,
    state       TEXT    NOT NULL CHECK (state IN ('DIRTY', 'SYNCED', 'CLOUD_ONLY')),
    gdrive_id   TEXT    DEFAULT '',
    md5_hash    TEXT    DEFAULT '',
    local_blob  TEXT    DEFAULT '',
    pinned      BOOLEAN NOT NULL DEFAULT 0,
    origin_path TEXT    DEFAULT '',
    ctime       INTEGER NOT NULL DEFAULT 0,
    removed_from TEXT   NOT NULL DEFAULT '',
    UNIQUE (parent_id, name)
);
CREATE INDEX IF NOT EXISTS idx_nodes_parent ON nodes (parent_id);
CREATE INDEX IF NOT EXISTS idx_nodes_eviction ON nodes (state, is_dir, atime);
CREATE INDEX IF NOT EXISTS idx_nodes_gdrive ON nodes (gdrive_id);
-- A page of a folder's listing (folders, then files, each by name) read
-- straight from the index, however many entries come before it.
CREATE INDEX IF NOT EXISTS idx_nodes_listing ON nodes (parent_id, is_dir, name);

CREATE TABLE IF NOT EXISTS cloud_ops (
    id               INTEGER PRIMARY KEY AUTOINCREMENT,
    op_type          TEXT    NOT NULL CHECK (op_type IN ('DELETE', 'MOVE', 'MKDIR')),
    inode            INTEGER NOT NULL DEFAULT 0,
    gdrive_id        TEXT    NOT NULL DEFAULT '',
    src_path         TEXT    NOT NULL DEFAULT '',
    dst_path         TEXT    NOT NULL DEFAULT '',
    parent_gdrive_id TEXT    NOT NULL DEFAULT '',
    new_name         TEXT    NOT NULL DEFAULT '',
    attempts         INTEGER NOT NULL DEFAULT 0,
    last_error       TEXT    NOT NULL DEFAULT '',
    created_at       INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS activity_log (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    event_type TEXT    NOT NULL,
    path       TEXT    NOT NULL DEFAULT '',
    message    TEXT    NOT NULL,
    bytes      INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS kv_store (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS disk_snapshots (
    day         TEXT    PRIMARY KEY,
    free_bytes  INTEGER NOT NULL,
    total_bytes INTEGER NOT NULL,
    freed_total INTEGER NOT NULL DEFAULT 0,
    updated_at  INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS dev_cleanups (
    id           INTEGER PRIMARY KEY AUTOINCREMENT,
    path         TEXT    NOT NULL,
    kind         TEXT    NOT NULL DEFAULT 'artifact',
    name         TEXT    NOT NULL DEFAULT '',
    project      TEXT    NOT NULL DEFAULT '',
    project_path TEXT    NOT NULL DEFAULT '',
    rel_path     TEXT    NOT NULL DEFAULT '',
    bytes        INTEGER NOT NULL DEFAULT 0,
    cleaned_at   INTEGER NOT NULL,
    restored_at  INTEGER NOT NULL DEFAULT 0,
    last_error   TEXT    NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_dev_cleanups_project ON dev_cleanups (project_path);

CREATE TABLE IF NOT EXISTS deleted_files (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    path       TEXT    NOT NULL,
    name       TEXT    NOT NULL,
    size       INTEGER NOT NULL DEFAULT 0,
    mode       INTEGER NOT NULL DEFAULT 420,
    mtime      INTEGER NOT NULL DEFAULT 0,
    gdrive_id  TEXT    NOT NULL DEFAULT '',
    md5_hash   TEXT    NOT NULL DEFAULT '',
    blob       TEXT    NOT NULL DEFAULT '',
    deleted_at INTEGER NOT NULL
);
-- Asked about every cloud id that a listing of the cloud shows and the
-- drive does not hold (cloud_copies.cpp).
CREATE INDEX IF NOT EXISTS idx_deleted_gdrive ON deleted_files (gdrive_id);
CREATE INDEX IF NOT EXISTS idx_cloud_ops_gdrive ON cloud_ops (gdrive_id, op_type);

-- Calls of the drive's clients that made, removed or renamed something,
-- written in the commit of their change (calls_done.cpp). Rows go in time
-- order, so the oldest have the lowest ids.
CREATE TABLE IF NOT EXISTS calls_done (
    id   INTEGER PRIMARY KEY,
    call BLOB    NOT NULL UNIQUE,
    at   INTEGER NOT NULL
);
)sql";
  return s;
}

namespace {

// Each count as what one row of nodes adds to it, with R standing for the
// row (NEW or OLD in a trigger, nodes in the full count).
constexpr std::array<std::pair<const char*, const char*>, 8> kNodeCounts = {{
    {"files", "(R.is_dir = 0)"},
    {"dirs", "(R.is_dir = 1 AND R.inode != 1)"},
    {"dirty_files", "(R.is_dir = 0 AND R.state = 'DIRTY')"},
    {"synced_files", "(R.is_dir = 0 AND R.state = 'SYNCED')"},
    {"cloud_only_files", "(R.is_dir = 0 AND R.state = 'CLOUD_ONLY')"},
    {"local_bytes", "(CASE WHEN R.is_dir = 0 AND R.state IN ('DIRTY', 'SYNCED') THEN R.size ELSE 0 END)"},
    {"cloud_only_bytes", "(CASE WHEN R.is_dir = 0 AND R.state = 'CLOUD_ONLY' THEN R.size ELSE 0 END)"},
    {"total_bytes", "(CASE WHEN R.is_dir = 0 THEN R.size ELSE 0 END)"},
}};

std::string For(const char* expr, const std::string& row) {
  std::string out;
  for (const char* p = expr; *p != '\0'; ++p) {
    if (p[0] == 'R' && p[1] == '.') {
      out += row;
    } else {
      out += *p;
    }
  }
  return out;
}

// "SET a = a + f(NEW) - f(OLD), ..." for the rows given.
std::string Adjust(bool added, bool removed) {
  std::string out;
  for (const auto& [col, expr] : kNodeCounts) {
    if (!out.empty()) out += ", ";
    out += std::string(col) + " = " + col;
    if (added) out += " + " + For(expr, "NEW");
    if (removed) out += " - " + For(expr, "OLD");
  }
  return out;
}

}  // namespace

// A status asks for these every few seconds; counting a million rows each
// time took most of a second, so the counts move with the rows instead.
const std::string& CountsScript() {
  static const std::string s = [] {
    std::string t = "CREATE TABLE IF NOT EXISTS node_counts (\n    id INTEGER PRIMARY KEY CHECK (id = 1)";
    for (const auto& [col, expr] : kNodeCounts) t += ",\n    " + std::string(col) + " INTEGER NOT NULL DEFAULT 0";
    t += ",\n    pending_ops INTEGER NOT NULL DEFAULT 0\n);\n";
    t += "CREATE TRIGGER IF NOT EXISTS node_counts_insert AFTER INSERT ON nodes BEGIN\n"
         "  UPDATE node_counts SET " + Adjust(true, false) + " WHERE id = 1;\nEND;\n";
    t += "CREATE TRIGGER IF NOT EXISTS node_counts_delete AFTER DELETE ON nodes BEGIN\n"
         "  UPDATE node_counts SET " + Adjust(false, true) + " WHERE id = 1;\nEND;\n";
    t += "CREATE TRIGGER IF NOT EXISTS node_counts_update AFTER UPDATE OF is_dir, state, size ON nodes BEGIN\n"
         "  UPDATE node_counts SET " + Adjust(true, true) + " WHERE id = 1;\nEND;\n";
    t += "CREATE TRIGGER IF NOT EXISTS node_counts_op_insert AFTER INSERT ON cloud_ops BEGIN\n"
         "  UPDATE node_counts SET pending_ops = pending_ops + 1 WHERE id = 1;\nEND;\n";
    t += "CREATE TRIGGER IF NOT EXISTS node_counts_op_delete AFTER DELETE ON cloud_ops BEGIN\n"
         "  UPDATE node_counts SET pending_ops = pending_ops - 1 WHERE id = 1;\nEND;\n";
    return t;
  }();
  return s;
}

const std::string& CountsFill() {
  static const std::string s = [] {
    std::string t = "INSERT INTO node_counts (id";
    for (const auto& [col, expr] : kNodeCounts) t += ", " + std::string(col);
    t += ", pending_ops) SELECT 1";
    for (const auto& [col, expr] : kNodeCounts) t += ", COALESCE(SUM(" + For(expr, "nodes") + "), 0)";
    t += ", (SELECT COUNT(*) FROM cloud_ops) FROM nodes";
    return t;
  }();
  return s;
}

const std::vector<std::string>& SchemaUpgrades() {
  static const std::vector<std::string> u = {
      // Databases made before offloaded files recorded their Mac path.
      "ALTER TABLE nodes ADD COLUMN origin_path TEXT DEFAULT ''",
      // Databases made before a node's last change of metadata was kept
      // apart from its content's (0: the same as mtime).
      "ALTER TABLE nodes ADD COLUMN ctime INTEGER NOT NULL DEFAULT 0",
      // Databases made before a file removed while open kept, across a
      // restart, the path it was removed from (Store::RemovedFrom).
      "ALTER TABLE nodes ADD COLUMN removed_from TEXT NOT NULL DEFAULT ''",
      // The version of each cloud file the drive last held, kept past its
      // node (cloud_copies.cpp). Made, filled and given its triggers once:
      // on every later open the CREATE fails and the script stops there.
      "CREATE TABLE cloud_copies (\n"
      "    gdrive_id TEXT PRIMARY KEY,\n"
      "    md5       TEXT NOT NULL DEFAULT ''\n"
      ") WITHOUT ROWID;\n"
      "INSERT OR REPLACE INTO cloud_copies (gdrive_id, md5)"
      " SELECT gdrive_id, COALESCE(md5_hash, '') FROM nodes WHERE gdrive_id != '';\n"
      "CREATE TRIGGER IF NOT EXISTS cloud_copies_insert AFTER INSERT ON nodes WHEN NEW.gdrive_id != '' BEGIN\n"
      "  INSERT OR REPLACE INTO cloud_copies (gdrive_id, md5) VALUES (NEW.gdrive_id, COALESCE(NEW.md5_hash, ''));\n"
      "END;\n"
      "CREATE TRIGGER IF NOT EXISTS cloud_copies_update AFTER UPDATE OF gdrive_id, md5_hash ON nodes"
      " WHEN NEW.gdrive_id != '' BEGIN\n"
      "  INSERT OR REPLACE INTO cloud_copies (gdrive_id, md5) VALUES (NEW.gdrive_id, COALESCE(NEW.md5_hash, ''));\n"
      "END;\n",
  };
  return u;
}

}  // namespace halvora::db

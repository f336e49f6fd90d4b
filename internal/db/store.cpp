// Opening the metadata store: the pool of connections with their settings,
// the schema, its upgrades and the root node.
#include "db/store.h"

#include <chrono>
#include <ctime>
#include <string>

#include "base/files.h"
#include "db/checkpointer.h"
#include "db/schema.h"
#include "db/sqlite.h"

namespace halvora::db {

const base::Error ErrNotFound =
    base::Error::Sentinel("db.ErrNotFound", "node not found", base::ErrorKind::kNotFound);
const base::Error ErrNoRows =
    base::Error::Sentinel("db.ErrNoRows", "sql: no rows in result set", base::ErrorKind::kNotFound);

namespace {

constexpr size_t kPoolSize = 4;

// A commit writes each page it changed to the log whole, with a checksum
// over every byte, and a create changes ten or so (the row, its six index
// entries, the folder's row, the counts, the id sequence) for a few dozen
// bytes that moved in each: at 4 KiB the log's write and its checksum
// were over a third of a create. At 1 KiB a create, a remove and the update
// after a write cost a fifth less. What it costs: the trees are a level
// deeper, and a path index key past ~230 bytes spills into an overflow
// page, so a lookup of such a path reads one more page (about 3 µs more
// here; bench/store_scale_figures.md).
constexpr int kNewStorePageSize = 1024;

// Applies the connection settings in order; the error names the statement.
Status ApplyPragmas(sqlite::Conn& c) {
  // The busy handler first, so that switching the journal mode while another
  // connection holds a lock waits instead of failing.
  sqlite3_busy_timeout(c.raw(), 5000);
  for (const std::string& p : ConnectionPragmas()) {
    if (auto s = c.ExecScript(p); !s) return std::unexpected(s.error().Wrap("exec pragma \"" + p + "\""));
  }
  return {};
}

Result<std::unique_ptr<sqlite::Conn>> OpenConn(const std::string& path, Checkpointer& ckpt,
                                               const std::shared_ptr<sqlite::WriteGate>& gate) {
  auto c = sqlite::Conn::Open(path);
  if (!c) return std::unexpected(c.error().Wrap("open sqlite"));
  if (auto s = ApplyPragmas(**c); !s) return std::unexpected(s.error());
  ckpt.Attach((*c)->raw());
  (*c)->UseWriteGate(gate);
  return c;
}

// The counts table with its triggers, filled from a full count the first
// time (a database made before it): one transaction, so no change falls
// between the count and the triggers that follow it.
Status PrepareCounts(sqlite::Conn& c) {
  if (auto s = c.ExecScript("BEGIN IMMEDIATE"); !s) return s;
  auto fail = [&](base::Error e) -> Status {
    (void)c.ExecScript("ROLLBACK");
    return std::unexpected(std::move(e));
  };
  if (auto s = c.ExecScript(CountsScript()); !s) return fail(s.error());
  bool filled = false;
  {
    auto q = c.Query("SELECT 1 FROM node_counts WHERE id = 1");
    if (!q) return fail(q.error());
    auto r = q->Step();
    if (!r) return fail(r.error());
    filled = *r;
  }
  if (!filled) {
    if (auto s = c.ExecScript(CountsFill()); !s) return fail(s.error());
  }
  if (auto s = c.ExecScript("COMMIT"); !s) return fail(s.error());
  return {};
}

// The parent folder like Go's filepath.Dir.
std::string DirOf(const std::string& p) {
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return base::CleanPath(std::string_view(p).substr(0, slash + 1));
}

}  // namespace

Store::Store(std::unique_ptr<sqlite::Pool> pool, std::string blobs_dir, Options opts)
    : pool_(std::move(pool)), blobs_dir_(std::move(blobs_dir)), opts_(std::move(opts)) {}

Store::~Store() = default;

Result<std::unique_ptr<Store>> Open(const std::string& db_path, const std::string& blobs_dir,
                                    Options opts) {
  auto first = sqlite::Conn::Open(db_path);
  if (!first) return std::unexpected(first.error().Wrap("open sqlite"));
  sqlite::Conn& c = **first;
  // Before the switch to the log, which writes the file's header and so
  // fixes its page size: only a database with nothing in it takes this,
  // and one made before keeps its own.
  if (auto s = c.ExecScript("PRAGMA page_size = " + std::to_string(kNewStorePageSize) + ";"); !s)
    return std::unexpected(s.error().Wrap("exec pragma page_size"));
  if (auto s = ApplyPragmas(c); !s) return std::unexpected(s.error());
  // Owned by the pool's opener too: the hook it installs must outlive
  // every connection, which the pool closes before its opener goes.
  auto ckpt = std::make_shared<Checkpointer>(db_path);
  ckpt->Attach(c.raw());
  if (auto s = c.ExecScript(SchemaScript()); !s) return std::unexpected(s.error().Wrap("migrate schema"));
  for (const std::string& u : SchemaUpgrades()) (void)c.ExecScript(u);
  if (auto s = PrepareCounts(c); !s) return std::unexpected(s.error().Wrap("prepare counts"));

  std::unique_ptr<Store> store(new Store(nullptr, blobs_dir, std::move(opts)));
  int64_t now = store->Now();
  auto root = c.Exec(
      "INSERT INTO nodes (inode, parent_id, name, path, is_dir, size, mode, mtime, atime, state,"
      " gdrive_id, md5_hash, local_blob, pinned)"
      " SELECT 1, 0, '', '/', 1, 0, 493, ?1, ?1, 'SYNCED', '', '', '', 1"
      " WHERE NOT EXISTS (SELECT 1 FROM nodes WHERE inode = 1)",
      now);
  if (!root) return std::unexpected(root.error().Wrap("ensure root node"));

  auto gate = std::make_shared<sqlite::WriteGate>();
  c.UseWriteGate(gate);
  auto pool = std::make_unique<sqlite::Pool>([db_path, ckpt, gate] { return OpenConn(db_path, *ckpt, gate); },
                                             kPoolSize);
  pool->Adopt(std::move(*first));
  // No copy may start on a database its owner is done with.
  pool->OnClose([ckpt] { ckpt->Stop(); });
  store->pool_ = std::move(pool);
  return store;
}

Status Store::Close() {
  if (pool_) pool_->Close();
  return {};
}

std::shared_ptr<void> Store::PinReads() {
  auto pin = pool_->PinToThread();
  if (!pin) return nullptr;
  return std::make_shared<sqlite::Pool::Pin>(std::move(*pin));
}

std::string Store::BlobPathForInode(int64_t inode) const {
  return base::JoinPath(blobs_dir_, std::to_string(inode));
}

std::string Store::DeletedBlobDir() const { return base::JoinPath(DirOf(blobs_dir_), "deleted"); }

int64_t Store::Now() const {
  if (opts_.now) return opts_.now();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string LocalDay(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[16];
  strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace halvora::db

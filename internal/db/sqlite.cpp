#include "db/sqlite.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "base/sync/spin_wait.h"
#include "db/wal_writes.h"

namespace halvora::db::sqlite {

base::Error ErrorFrom(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  base::ErrorKind kind = base::ErrorKind::kOther;
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: kind = base::ErrorKind::kUnavailable; break;
    case SQLITE_FULL: kind = base::ErrorKind::kNoSpace; break;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH: kind = base::ErrorKind::kPermission; break;
    case SQLITE_CONSTRAINT:
      if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY)
        kind = base::ErrorKind::kExists;
      break;
    default: break;
  }
  return base::Error(msg ? msg : "sqlite error", kind);
}

// ---- Stmt

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    Release();
    stmt_ = o.stmt_;
    db_ = o.db_;
    conn_ = o.conn_;
    busy_ = o.busy_;
    owned_ = o.owned_;
    failed_ = o.failed_;
    o.stmt_ = nullptr;
    o.busy_ = nullptr;
  }
  return *this;
}

Stmt::Stmt(sqlite3_stmt* s, Conn* conn, bool* busy, bool owned)
    : stmt_(s), db_(conn->db_), conn_(conn), busy_(busy), owned_(owned) {}

void Stmt::Release() {
  if (!stmt_) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    if (busy_) *busy_ = false;
  }
  stmt_ = nullptr;
  busy_ = nullptr;
  if (conn_) conn_->LeaveGateIfDone();
}

Stmt& Stmt::Bind(int i, int64_t v) {
  sqlite3_bind_int64(stmt_, i, v);
  return *this;
}

Stmt& Stmt::Bind(int i, std::string_view v) {
  // A zero-length text must still be TEXT, not NULL: data() may be null.
  sqlite3_bind_text64(stmt_, i, v.empty() ? "" : v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    if (conn_) conn_->LeaveGateIfDone();
    return false;
  }
  failed_ = true;
  base::Error e = ErrorFrom(db_, rc);
  if (conn_) conn_->LeaveGateIfDone();
  return std::unexpected(e);
}

Status Stmt::Exec() {
  for (;;) {
    auto r = Step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt_, col));
}

// ---- Conn

namespace {

constexpr std::chrono::microseconds kGateSpin{100};

// The store holds every file's name: only its owner may read it. New files
// are made private by the file layer (wal_writes.cpp); these are ones an
// older version or a user left open to others. By path only: closing any
// descriptor of ours on these files would drop every lock SQLite holds on
// them in this process, and another client would then take itself for the
// last one and delete the live log under us.
void KeepPrivate(const std::string& db) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string p = db + suffix;
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
      ::chmod(p.c_str(), st.st_mode & 0700);
    }
  }
}

// Page cache memory each connection takes in one block when it first
// caches a page, and keeps: enough for what a transaction reads.
constexpr int kCacheBlockKiB = 256;

// Both settings are about allocator locks shared by threads. Must run before
// SQLite initialises, so before the first open.
//
// SQLite counts every allocation and free under one process-wide lock
// unless told not to. Nothing here reads those counts, and with several
// connections busy at once (the NFS server's readers, the upload pass) the
// threads queued on that lock: three in four of the daemon's context switches
// with four clients creating files.
//
// A commit by one connection empties every other connection's page cache,
// and SQLite frees each cached page and takes a new one for each page read
// again, one malloc and one free apiece past a small first block. Pages are
// too large for glibc's per-thread cache, so each took a lock of the heap
// arena that allocated it, which the daemon's few arenas share between
// threads: with the upload pass committing beside a client's creates, the
// serving thread slept on that lock about once a create. Pages carved from
// a block of the connection's own are never freed one by one.
void ConfigureOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, -kCacheBlockKiB);
  });
}

}  // namespace

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path) {
  ConfigureOnce();
  // Debian's SQLite is built with URI filenames on: a name beginning with
  // "file:" would be parsed as a URI even without SQLITE_OPEN_URI. A "./"
  // in front keeps such a relative name a plain file name.
  std::string name = path;
  if (name.starts_with("file:")) name = "./" + name;
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, GatheringWalVfs());
  if (rc != SQLITE_OK) {
    base::Error e = ErrorFrom(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(e);
  }
  if (name != ":memory:" && !name.empty()) KeepPrivate(name);
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Conn>(new Conn(db));
}

Conn::~Conn() {
  if (gated_) gate_->mu.unlock();
  sqlite3_finalize(begin_);
  sqlite3_finalize(commit_);
  for (auto& [sql, c] : cache_) sqlite3_finalize(c->stmt);
  cache_.clear();
  sqlite3_close_v2(db_);
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second->busy) {
    BeforeRun(it->second->kind);
    it->second->busy = true;
    return Stmt(it->second->stmt, this, &it->second->busy, false);
  }
  sqlite3_stmt* s = nullptr;
  bool cache = it == cache_.end();
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              cache ? SQLITE_PREPARE_PERSISTENT : 0, &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return std::unexpected(ErrorFrom(db_, rc));
  }
  Kind kind = KindOf(s);
  BeforeRun(kind);
  if (!cache) return Stmt(s, this, nullptr, true);
  auto entry = std::make_unique<Cached>();
  entry->stmt = s;
  entry->busy = true;
  entry->kind = kind;
  bool* busy = &entry->busy;
  cache_.emplace(std::string(sql), std::move(entry));
  return Stmt(s, this, busy, false);
}

Conn::Kind Conn::KindOf(sqlite3_stmt* s) {
  if (!sqlite3_stmt_readonly(s)) return Kind::kWrite;
  // Transaction statements count as read-only too.
  std::string_view sql = sqlite3_sql(s);
  while (!sql.empty() && (sql.front() == ' ' || sql.front() == '\n')) sql.remove_prefix(1);
  auto starts = [&](std::string_view word) {
    return sql.size() >= word.size() &&
           sqlite3_strnicmp(sql.data(), word.data(), static_cast<int>(word.size())) == 0;
  };
  if (starts("BEGIN IMMEDIATE") || starts("BEGIN EXCLUSIVE")) return Kind::kBeginWrite;
  for (std::string_view word : {"BEGIN", "COMMIT", "END", "ROLLBACK", "SAVEPOINT", "RELEASE"}) {
    if (starts(word)) return Kind::kControl;
  }
  return Kind::kRead;
}

void Conn::BeforeRun(Kind kind) {
  const bool writes = kind == Kind::kWrite || kind == Kind::kBeginWrite;
  if (share_reads_) {
    if (writes) {
      EndSharedReads();
    } else if (kind == Kind::kRead && !reads_open_ && sqlite3_get_autocommit(db_)) {
      Control(Shared::kBegin);
      reads_open_ = !sqlite3_get_autocommit(db_);
    }
  }
  // A write inside a transaction already holds the gate, if it was begun
  // as a write; one begun as a read upgrades through SQLite's lock alone.
  if (writes && sqlite3_get_autocommit(db_)) EnterGate();
}

void Conn::EnterGate() {
  if (!gate_ || gated_) return;
  // A writer holds the gate for a few tens of microseconds. One that went
  // to sleep for it was woken on an idle core, which this kind of machine
  // halts, and took as long again to run: with four clients writing, most
  // of the daemon's sleeps were here and the gate sat free meanwhile. So a
  // waiter tries for about two writers' turns first, when cores are spare.
  base::SpinWait spin(kGateSpin);
  if (gate_->mu.try_lock() || spin.Spin([&] { return gate_->mu.try_lock(); })) {
    gated_ = true;
    return;
  }
  gated_ = gate_->mu.try_lock_for(std::chrono::milliseconds(WriteGate::kWaitMs));
}

void Conn::LeaveGateIfDone() {
  if (!gated_ || !sqlite3_get_autocommit(db_)) return;
  // An autocommit write still running (a row of its RETURNING read) keeps
  // its transaction open until it is done or reset.
  for (sqlite3_stmt* s = sqlite3_next_stmt(db_, nullptr); s != nullptr; s = sqlite3_next_stmt(db_, s)) {
    if (sqlite3_stmt_busy(s) && !sqlite3_stmt_readonly(s)) return;
  }
  gated_ = false;
  gate_->mu.unlock();
}

void Conn::Control(Shared what) {
  // Prepared once: parsing "BEGIN" afresh for every request cost more than
  // running it.
  sqlite3_stmt*& s = what == Shared::kBegin ? begin_ : commit_;
  if (s == nullptr) {
    const char* sql = what == Shared::kBegin ? "BEGIN" : "COMMIT";
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
      sqlite3_finalize(s);
      s = nullptr;
      return;
    }
  }
  (void)sqlite3_step(s);
  sqlite3_reset(s);
}

void Conn::ShareReads(bool on) {
  if (!on) EndSharedReads();
  share_reads_ = on;
}

void Conn::EndSharedReads() {
  if (!reads_open_) return;
  reads_open_ = false;
  // Only reads ran in it: ending it cannot fail for anything they did.
  if (!sqlite3_get_autocommit(db_)) Control(Shared::kCommit);
}

Status Conn::ExecScript(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  base::Error e = ErrorFrom(db_, rc);
  if (err) {
    e = base::Error(err, e.kind());
    sqlite3_free(err);
  }
  return std::unexpected(e);
}

// ---- Pool

Pool::Lease::~Lease() {
  if (pool_ && owned_) pool_->Return(std::move(owned_));
}

namespace {
// The pool the calling thread pins, and its connection.
thread_local const Pool* pinned_pool = nullptr;
thread_local Conn* pinned_conn = nullptr;
}  // namespace

Result<Pool::Pin> Pool::PinToThread() {
  if (pinned_pool != nullptr) return Pin();
  auto lease = Acquire();
  if (!lease) return std::unexpected(lease.error());
  (*lease)->ShareReads(true);
  pinned_pool = this;
  pinned_conn = &**lease;
  return Pin(std::move(*lease));
}

Pool::Pin::~Pin() {
  if (!pinned_) return;
  lease_->ShareReads(false);
  pinned_pool = nullptr;
  pinned_conn = nullptr;
}

void Pool::Adopt(std::unique_ptr<Conn> c) {
  std::lock_guard lock(mu_);
  ++open_;
  idle_.push_back(std::move(c));
  cv_.notify_one();
}

Result<Pool::Lease> Pool::Acquire() {
  if (pinned_pool == this) return Lease(pinned_conn);
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return base::Fail("sql: database is closed");
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(c));
    }
    if (open_ < max_open_) break;
    cv_.wait(lock);
  }
  ++open_;  // reserve the slot while opening outside the lock
  lock.unlock();
  auto c = opener_();
  if (!c) {
    lock.lock();
    --open_;
    cv_.notify_one();
    return std::unexpected(c.error());
  }
  return Lease(this, std::move(*c));
}

void Pool::Return(std::unique_ptr<Conn> c) {
  std::unique_lock lock(mu_);
  if (closed_) {
    --open_;
    lock.unlock();
    c.reset();
    return;
  }
  idle_.push_back(std::move(c));
  cv_.notify_one();
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  std::function<void()> on_close;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    open_ -= idle_.size();
    idle.swap(idle_);
    on_close.swap(on_close_);
    cv_.notify_all();
  }
  if (on_close) on_close();
  idle.clear();
}

size_t Pool::open_count() const {
  std::lock_guard lock(mu_);
  return open_;
}

// ---- WriteTx

Result<WriteTx> WriteTx::Begin(Conn& c) {
  c.EndSharedReads();
  if (auto s = c.Exec("BEGIN IMMEDIATE"); !s) return std::unexpected(s.error());
  return WriteTx(&c);
}

WriteTx::~WriteTx() {
  if (conn_) (void)conn_->Exec("ROLLBACK");
}

Status WriteTx::Commit() {
  Conn* c = conn_;
  auto s = c->Exec("COMMIT");
  if (s) {
    conn_ = nullptr;
    return s;
  }
  // A failed COMMIT can leave the transaction open (SQLITE_BUSY); the
  // destructor's ROLLBACK ends it.
  if (sqlite3_get_autocommit(c->raw())) conn_ = nullptr;
  return s;
}

}  // namespace halvora::db::sqlite

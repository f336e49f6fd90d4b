// Our small wrapper over the SQLite C library: a connection with its own
// cache of prepared statements, a statement handle that resets itself, a
// pool of connections and a write transaction.
//
// The store runs every operation on one connection borrowed from the pool,
// so a connection is only ever used by one thread at a time and is opened
// without SQLite's own per-connection mutex. Statements are prepared once
// per connection and kept: preparing costs more than running a lookup by an
// indexed column.
//
// A read outside a transaction is a transaction of its own, and in WAL mode
// beginning and ending one takes and drops the log's read lock: half a dozen
// fcntl calls, more than the lookup itself. A thread that makes several
// reads in a row (an NFS call that resolves a handle, a name and a folder)
// pins one connection for the while: its reads then share one read
// transaction, which is ended before any write on it and when the pin ends.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace halvora::db::sqlite {

using base::Result;
using base::Status;

// An error of the database: sqlite3_errmsg's text, with kExists for a
// uniqueness violation and kUnavailable for a locked or busy database.
base::Error ErrorFrom(sqlite3* db, int rc);

class Conn;

// One writer at a time among the connections of one database in this
// process. SQLite keeps writers apart with its file lock, and one that
// finds it taken sleeps 1 to 100 ms on a fixed schedule, whatever happens
// meanwhile: a write that lost to a transaction of a few hundred
// microseconds (the upload pass recording a file beside the NFS requests)
// waited tens of milliseconds, and the log's restart lost to the writers
// racing for the lock. Waiting here first, a writer goes on the moment the
// one before it ends, and a restart made by a committing connection has
// no writer of ours to wait for. Another program's lock is still waited
// for by SQLite's own busy time-out.
struct WriteGate {
  // A writer that cannot have the gate in this long goes on without it,
  // as it did before (and then waits on SQLite's lock): a thread holding
  // the gate while it waits for something of the caller's never blocks it
  // for good.
  static constexpr int kWaitMs = 5000;
  std::timed_mutex mu;
};

// One prepared statement in use. Bind parameters are numbered from 1,
// columns from 0. Destroying the handle resets the statement and clears its
// bindings, so a cached statement never holds a read transaction open.
class Stmt {
 public:
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& o) noexcept { *this = std::move(o); }
  Stmt& operator=(Stmt&& o) noexcept;
  ~Stmt() { Release(); }

  Stmt& Bind(int i, int64_t v);
  Stmt& Bind(int i, int v) { return Bind(i, static_cast<int64_t>(v)); }
  Stmt& Bind(int i, uint32_t v) { return Bind(i, static_cast<int64_t>(v)); }
  Stmt& Bind(int i, bool v) { return Bind(i, static_cast<int64_t>(v ? 1 : 0)); }
  // Texts are bound as TEXT with their bytes as they are (no validation), so
  // a name that is not valid UTF-8 is stored and compared byte for byte.
  Stmt& Bind(int i, std::string_view v);
  Stmt& Bind(int i, const std::string& v) { return Bind(i, std::string_view(v)); }
  Stmt& Bind(int i, const char* v) { return Bind(i, std::string_view(v)); }

  // Binds the arguments to parameters 1, 2, ...
  template <class... Args>
  Stmt& BindAll(const Args&... args) {
    int i = 0;
    (Bind(++i, args), ...);
    return *this;
  }

  // Advances to the next row: true with a row, false when done.
  Result<bool> Step();
  // Runs to completion, ignoring any rows.
  Status Exec();

  int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  bool Bool(int col) const { return sqlite3_column_int64(stmt_, col) != 0; }
  // NULL reads as the empty text.
  std::string Text(int col) const;
  bool IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

 private:
  friend class Conn;
  Stmt(sqlite3_stmt* s, Conn* conn, bool* busy, bool owned);
  void Release();

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  Conn* conn_ = nullptr;
  bool* busy_ = nullptr;  // the cache entry's in-use flag
  bool owned_ = false;    // not cached: finalised on release
  bool failed_ = false;
};

class Conn {
 public:
  // Opens the file by its plain path: never as a URI, whatever SQLite's
  // build defaults say, so "?", "#" and "%" in a folder name are just bytes.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // A statement from the cache, prepared on first use. If the same text is
  // already in use on this connection, a fresh uncached one is given.
  Result<Stmt> Prepare(std::string_view sql);
  // Prepares, binds and gives the statement ready to step.
  template <class... Args>
  Result<Stmt> Query(std::string_view sql, const Args&... args) {
    auto s = Prepare(sql);
    if (s) s->BindAll(args...);
    return s;
  }
  // Prepares, binds and runs to completion.
  template <class... Args>
  Status Exec(std::string_view sql, const Args&... args) {
    auto s = Query(sql, args...);
    if (!s) return std::unexpected(s.error());
    return s->Exec();
  }
  // Runs a script of several statements without caching anything.
  Status ExecScript(const std::string& sql);

  int64_t Changes() const { return sqlite3_changes64(db_); }
  sqlite3* raw() const { return db_; }

  // While shared, reads in autocommit mode join one read transaction
  // instead of each making its own; EndSharedReads ends it (also called
  // before any write, so a write never runs inside an old snapshot).
  void ShareReads(bool on);
  void EndSharedReads();

  // The gate this connection's writes pass (see WriteGate); none by default.
  void UseWriteGate(std::shared_ptr<WriteGate> gate) { gate_ = std::move(gate); }

 private:
  friend class Stmt;
  explicit Conn(sqlite3* db) : db_(db) {}
  enum class Kind { kRead, kWrite, kBeginWrite, kControl };
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
    Kind kind = Kind::kRead;
  };
  static Kind KindOf(sqlite3_stmt* s);
  // Opens or ends the shared read transaction as the statement needs.
  void BeforeRun(Kind kind);
  enum class Shared { kBegin, kCommit };
  void Control(Shared what);
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Cached>, Hash, std::equal_to<>> cache_;
  bool share_reads_ = false;
  bool reads_open_ = false;  // a BEGIN of ours is open for shared reads
  sqlite3_stmt* begin_ = nullptr;   // the shared reads' own BEGIN and COMMIT
  sqlite3_stmt* commit_ = nullptr;
  std::shared_ptr<WriteGate> gate_;
  bool gated_ = false;  // this connection holds gate_
  void EnterGate();
  // Leaves the gate once no transaction is open: after a write statement
  // of its own has run or been reset, or after COMMIT or ROLLBACK.
  void LeaveGateIfDone();
};

// At most max_open connections, opened on demand by the opener and kept for
// reuse. A caller that finds none free waits for one.
class Pool {
 public:
  using Opener = std::function<Result<std::unique_ptr<Conn>>()>;

  // A borrowed connection, returned to the pool when the lease ends (a
  // lease of a pinned connection returns nothing: the pin does).
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : pool_(o.pool_), owned_(std::move(o.owned_)), conn_(o.conn_) {
      o.pool_ = nullptr;
      o.conn_ = nullptr;
    }
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();
    Conn* operator->() const { return conn_; }
    Conn& operator*() const { return *conn_; }

   private:
    friend class Pool;
    Lease(Pool* p, std::unique_ptr<Conn> c) : pool_(p), owned_(std::move(c)), conn_(owned_.get()) {}
    explicit Lease(Conn* pinned) : conn_(pinned) {}
    Pool* pool_ = nullptr;
    std::unique_ptr<Conn> owned_;
    Conn* conn_ = nullptr;
  };

  // One connection given to every Acquire of this pool on the pinning
  // thread until the pin ends, its reads sharing one read transaction
  // (see the top of this file). A thread that already pins the pool gets
  // an empty pin. Only for work that does not wait on other threads: the
  // pinned connection is out of the pool for the whole while.
  class Pin {
   public:
    Pin() = default;
    Pin(Pin&& o) noexcept : lease_(std::move(o.lease_)), pinned_(o.pinned_) { o.pinned_ = false; }
    Pin& operator=(Pin&&) = delete;
    Pin(const Pin&) = delete;
    ~Pin();

   private:
    friend class Pool;
    explicit Pin(Lease l) : lease_(std::move(l)), pinned_(true) {}
    Lease lease_;
    bool pinned_ = false;
  };

  Pool(Opener opener, size_t max_open) : opener_(std::move(opener)), max_open_(max_open) {}
  ~Pool() { Close(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Hands an already open connection to the pool (the one the store set up
  // the schema on), counting it as open.
  void Adopt(std::unique_ptr<Conn> c);
  Result<Lease> Acquire();
  Result<Pin> PinToThread();
  // Closes the idle connections; those still leased close when returned.
  // Later acquisitions fail.
  void Close();
  // Runs fn once, at the start of Close (or of the pool's destruction).
  void OnClose(std::function<void()> fn) { on_close_ = std::move(fn); }

  size_t open_count() const;

 private:
  void Return(std::unique_ptr<Conn> c);

  Opener opener_;
  const size_t max_open_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  size_t open_ = 0;  // idle + leased + being opened
  bool closed_ = false;
  std::function<void()> on_close_;
};

// A write transaction begun with BEGIN IMMEDIATE: it takes the write lock at
// once (waiting through the busy time-out), so it never fails half-way with
// a lock upgrade that cannot be granted. Rolled back unless committed.
class WriteTx {
 public:
  static Result<WriteTx> Begin(Conn& c);
  WriteTx(WriteTx&& o) noexcept : conn_(o.conn_) { o.conn_ = nullptr; }
  WriteTx& operator=(WriteTx&&) = delete;
  ~WriteTx();
  Status Commit();

 private:
  explicit WriteTx(Conn* c) : conn_(c) {}
  Conn* conn_;
};

}  // namespace halvora::db::sqlite

#include "db/checkpointer.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "db/sqlite.h"

namespace halvora::db {

Checkpointer::Checkpointer(std::string dbPath) : path_(std::move(dbPath)) {}

Checkpointer::~Checkpointer() { Stop(); }

void Checkpointer::Attach(sqlite3* db) { sqlite3_wal_hook(db, &Checkpointer::Committed, this); }

bool Checkpointer::Grown(int pages) {
  int copied = copied_.load(std::memory_order_relaxed);
  if (pages < copied) {
    // The log started over after a full copy.
    copied_.compare_exchange_strong(copied, 0, std::memory_order_relaxed);
    copied = 0;
  }
  return pages - copied >= kWakePages;
}

int Checkpointer::Committed(void* self, sqlite3* db, const char* name, int pages) {
  auto* cp = static_cast<Checkpointer*>(self);
  if (pages >= kRestartPages && cp->AwaitRestart(pages)) return SQLITE_OK;
  if (!cp->Grown(pages)) return SQLITE_OK;
  if (pages >= kInlinePages) {
    int log = 0;
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, &log, nullptr);
    cp->copied_.store(log > 0 ? log : pages, std::memory_order_relaxed);
  } else {
    cp->Wake();
  }
  return SQLITE_OK;
}

void Checkpointer::WakeLocked() {
  wanted_ = true;
  // Started here rather than at open: most stores (a test's, a tool's)
  // never write enough to need it.
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  cv_.notify_one();
}

void Checkpointer::Wake() {
  std::lock_guard lock(mu_);
  if (!stopped_) WakeLocked();
}

// A passive copy under steady commits never reaches the end of the log: a
// commit lands while it copies, readers' snapshots hold back the newest
// frames, and the log starts over only after a copy to its very end with no
// reader inside it. Measured with creates back to back and readers beside
// them, each copy left about a thousand frames behind and the log passed
// 400 MB in nine seconds. So past kRestartPages the log is made to start
// over (see Restart). That needs a moment with no commit under way, which a
// copier competing with back-to-back commits for the write lock seldom
// wins: instead each commit past the mark waits here, out of the way, until
// the thread has done it. That is a few milliseconds once per 40 MB of log;
// a restart that failed (a long read held on) makes no commit wait again
// until the log has grown by kWakePages more.
bool Checkpointer::AwaitRestart(int pages) {
  std::unique_lock lock(mu_);
  if (stopped_ || pages < retryAt_) return false;
  const uint64_t seen = attempts_;
  restartWanted_ = true;
  WakeLocked();
  restarted_.wait_for(lock, std::chrono::milliseconds(kCommitWaitMs),
                      [&] { return attempts_ != seen || stopped_; });
  return true;
}

void Checkpointer::Stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    t = std::move(thread_);
  }
  cv_.notify_one();
  restarted_.notify_all();
  if (t.joinable()) t.join();
}

bool Checkpointer::Restart(sqlite::Conn& conn) {
  // TRUNCATE rather than RESTART: RESTART only waits for the readers and
  // leaves the start-over to the next commit, which a reader arriving in
  // between still prevents; TRUNCATE starts the log over itself.
  sqlite3_busy_timeout(conn.raw(), kRestartWaitMs);
  int rc = sqlite3_wal_checkpoint_v2(conn.raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(conn.raw(), kBusyMs);
  if (rc == SQLITE_OK) {
    copied_.store(0, std::memory_order_relaxed);
    return true;
  }
  if (rc != SQLITE_BUSY) base::Logf("store: checkpoint: %s", sqlite3_errmsg(conn.raw()));
  return false;
}

void Checkpointer::Run() {
  std::unique_ptr<sqlite::Conn> conn;
  for (;;) {
    bool restart;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return wanted_ || stopped_; });
      if (stopped_) return;
      wanted_ = false;
      restart = restartWanted_;
      restartWanted_ = false;
    }
    if (!conn) {
      auto c = sqlite::Conn::Open(path_);
      if (c) {
        conn = std::move(*c);
        sqlite3_busy_timeout(conn->raw(), kBusyMs);
        // A connection learns that the database keeps a log only when it
        // first reads it; until then a checkpoint does nothing.
        (void)sqlite3_exec(conn->raw(), "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr);
      } else {
        base::Logf("store: checkpoint: %s", c.error().what());
      }
    }
    int log = 0;
    if (conn) {
      // Passive: it never waits for readers or writers, and copies what it
      // can; the next wake copies the rest.
      int rc = sqlite3_wal_checkpoint_v2(conn->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, nullptr);
      // Counted as copied even when a reader held part of it back: the next
      // wake, kWakePages later, tries again.
      if (log > 0) copied_.store(log, std::memory_order_relaxed);
      if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
        base::Logf("store: checkpoint: %s", sqlite3_errmsg(conn->raw()));
      }
    }
    if (!restart && log < kRestartPages) continue;
    const bool done = conn && Restart(*conn);
    {
      std::lock_guard lock(mu_);
      retryAt_ = done ? 0 : std::max(log, kRestartPages) + kWakePages;
      ++attempts_;
    }
    restarted_.notify_all();
  }
}

}  // namespace halvora::db

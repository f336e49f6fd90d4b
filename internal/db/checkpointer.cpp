#include "db/checkpointer.h"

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

// A passive copy under steady commits never reaches the end of the log: a
// commit lands while it copies, readers' snapshots hold back the newest
// frames, and the log starts over only after a copy to its very end with no
// reader inside it. Measured with creates back to back and readers beside
// them, each copy left about a thousand frames behind and the log passed
// 400 MB in nine seconds. So past kRestartPages the commit that finds the
// log that long makes it start over itself: RESTART keeps other commits out
// while it copies what is left (most of it was copied already) and waits
// for the readers inside the log, so the next commit writes from the log's
// start. Done here rather than on the thread because a thread competing
// with back-to-back commits for the write lock seldom gets it. Readers and
// writers give way for milliseconds; one that holds on past kRestartWaitMs
// makes it give up until the log has grown by kWakePages more.
bool Checkpointer::Restart(sqlite3* db, const char* name, int pages) {
  if (pages < retryAt_.load(std::memory_order_relaxed)) return false;
  // A copy the thread is making holds SQLite's checkpoint lock, which a
  // restart does not wait for: it waits for the copy here instead.
  std::lock_guard copying(copyMu_);
  sqlite3_busy_timeout(db, kRestartWaitMs);
  int rc = sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
  sqlite3_busy_timeout(db, kBusyMs);
  if (rc == SQLITE_OK) {
    copied_.store(0, std::memory_order_relaxed);
    retryAt_.store(0, std::memory_order_relaxed);
    return true;
  }
  if (rc != SQLITE_BUSY) base::Logf("store: checkpoint: %s", sqlite3_errmsg(db));
  retryAt_.store(pages + kWakePages, std::memory_order_relaxed);
  return false;
}

int Checkpointer::Committed(void* self, sqlite3* db, const char* name, int pages) {
  auto* cp = static_cast<Checkpointer*>(self);
  if (pages >= kRestartPages && cp->Restart(db, name, pages)) return SQLITE_OK;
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

void Checkpointer::Wake() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  wanted_ = true;
  // Started here rather than at open: most stores (a test's, a tool's)
  // never write enough to need it.
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  cv_.notify_one();
}

void Checkpointer::Stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    t = std::move(thread_);
  }
  cv_.notify_one();
  if (t.joinable()) t.join();
}

void Checkpointer::Run() {
  std::unique_ptr<sqlite::Conn> conn;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return wanted_ || stopped_; });
      if (stopped_) return;
      wanted_ = false;
    }
    if (!conn) {
      auto c = sqlite::Conn::Open(path_);
      if (!c) {
        base::Logf("store: checkpoint: %s", c.error().what());
        continue;
      }
      conn = std::move(*c);
      sqlite3_busy_timeout(conn->raw(), kBusyMs);
      // A connection learns that the database keeps a log only when it
      // first reads it; until then a checkpoint does nothing.
      (void)sqlite3_exec(conn->raw(), "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    }
    // Passive: it never waits for readers or writers, and copies what it
    // can; the next wake copies the rest.
    int log = 0;
    int rc;
    {
      std::lock_guard copying(copyMu_);
      rc = sqlite3_wal_checkpoint_v2(conn->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, nullptr);
    }
    // Counted as copied even when a reader held part of it back: the next
    // wake, kWakePages later, tries again.
    if (log > 0) copied_.store(log, std::memory_order_relaxed);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      base::Logf("store: checkpoint: %s", sqlite3_errmsg(conn->raw()));
    }
  }
}

}  // namespace halvora::db
